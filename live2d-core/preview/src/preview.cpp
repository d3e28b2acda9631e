// Preview pictures: loads a model3.json's moc3, textures and pose, evaluates the
// model at default parameters and draws it, fitted and centred, with the rasterizer.
#include "l2d/preview.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "l2d/core.hpp"
#include "l2d/png_io.hpp"
#include "raster.hpp"

namespace l2d {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Limits the picture asked for. The canvas stays within it too, since sides are doubled only up to
// 2048, giving at most 4096.
constexpr int kMaxSide = 8192;
constexpr uintmax_t kMaxFileBytes = 256u << 20;
constexpr float kMargin = 0.04f;  // share of each side left empty around the model

// Always returns false, so a caller can report and leave in one statement. The error pointer may
// be null.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

bool read_file(const fs::path& file, std::vector<uint8_t>* out, std::string* error) {
  std::error_code ec;
  // The size is asked for first, so the limit applies before any memory is allocated. An empty
  // file reads successfully as no bytes.
  uintmax_t size = fs::file_size(file, ec);
  if (ec) return fail(error, "cannot read " + file.string() + ": " + ec.message());
  if (size > kMaxFileBytes) return fail(error, file.string() + " is too large");
  std::ifstream in(file, std::ios::binary);
  out->resize(static_cast<size_t>(size));
  if (!in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(size))) {
    return fail(error, "cannot read " + file.string());
  }
  return true;
}

// A file named by the model3.json: a relative path that stays inside the model's folder.
bool resolve_reference(const fs::path& base, const json& value, fs::path* out, std::string* error) {
  if (!value.is_string()) return fail(error, "model3.json names a file with a non-string value");
  // Normalised before the check so that inner ".." steps are resolved: "a/../b.png" becomes
  // "b.png" and passes, while "a/../../b.png" becomes "../b.png" and is refused.
  fs::path rel = fs::path(value.get<std::string>()).lexically_normal();
  // The empty test must come first, because begin() of an empty path may not be dereferenced.
  if (rel.empty() || rel.is_absolute() || rel.has_root_name() || *rel.begin() == "..") {
    return fail(error, "model3.json names a file outside the model folder: " + value.get<std::string>());
  }
  *out = base / rel;
  return true;
}

// The pose's starting state: in each group the first part (and its linked parts) is
// shown and the others are hidden.
void apply_pose(const fs::path& pose_file, Model& model) {
  // A pose is optional: when it cannot be read or has the wrong shape, the part opacities stay as
  // the caller set them.
  std::vector<uint8_t> bytes;
  if (!read_file(pose_file, &bytes, nullptr)) return;
  // With exceptions turned off, bad JSON yields a discarded value, which the is_object test below
  // rejects.
  json pose = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!pose.is_object() || !pose.contains("Groups") || !pose["Groups"].is_array()) return;
  std::map<std::string, int> part_index;
  for (int i = 0; i < model.part_count(); ++i) part_index[model.part_ids()[i]] = i;
  float* opacities = model.part_opacities();
  auto set = [&](const json& id, float value) {
    if (!id.is_string()) return;
    auto it = part_index.find(id.get<std::string>());
    if (it != part_index.end()) opacities[it->second] = value;
  };
  for (const json& group : pose["Groups"]) {
    if (!group.is_array()) continue;
    bool first = true;
    for (const json& entry : group) {
      if (!entry.is_object()) continue;
      // For a group of A, linked to B, followed by C, this sets A and B to 1 and C to 0. Entries
      // that are not objects do not use up the first place, and a part named more than once keeps
      // the last value written.
      float value = first ? 1.0f : 0.0f;
      first = false;
      if (entry.contains("Id")) set(entry["Id"], value);
      if (entry.contains("Link") && entry["Link"].is_array()) {
        for (const json& link : entry["Link"]) set(link, value);
      }
    }
  }
}

// When both bits are set, additive wins.
raster::Blend blend_of(uint8_t flags) {
  if (flags & kBlendAdditive) return raster::Blend::kAdditive;
  if (flags & kBlendMultiplicative) return raster::Blend::kMultiplicative;
  return raster::Blend::kNormal;
}

// Used both for measuring and for drawing, so the fit takes in the same drawables that get drawn.
// The flags and opacities are those of the last update.
bool visible(Model& model, int d) {
  return (model.dynamic_flags()[d] & kIsVisible) && model.drawable_opacities()[d] > 0;
}

// A rectangle in model units (y up).
struct Box {
  // Starts inside out, so the first point added sets all four sides. The later initialisers read
  // minx, which therefore has to be declared first.
  float minx = std::numeric_limits<float>::max(), miny = minx, maxx = -minx, maxy = -minx;
  void add(float x, float y) {
    minx = std::min(minx, x);
    maxx = std::max(maxx, x);
    miny = std::min(miny, y);
    maxy = std::max(maxy, y);
  }
  // Also true for a box without width or height, and, through the negated comparisons, for NaN.
  // Callers check it before fit_box, which divides by both sides.
  bool empty() const { return !(maxx > minx) || !(maxy > miny); }
};

// Model units to target pixels: x' = (x - minx) * scale + offx, y' = (maxy - y) * scale + offy.
struct Fit {
  // x_of and y_of invert the mapping above. With minx -1, scale 100 and offx 20, model x 0 lands
  // on pixel 120, and x_of(120) gives 0 again.
  float minx, maxy, scale, offx, offy;
  float x_of(float px) const { return (px - offx) / scale + minx; }
  float y_of(float py) const { return maxy - (py - offy) / scale; }
};

// The box scaled to fill the target, less a margin on each side, and centred.
Fit fit_box(const Box& box, int width, int height, float margin) {
  const float w = box.maxx - box.minx, h = box.maxy - box.miny;
  // The smaller ratio wins, so both sides fit. A 2 x 4 box in 900 x 1600 with margin 0.04 gives
  // min(414, 368) = 368: it is drawn 736 x 1472, at offsets 82 and 64.
  const float scale = std::min(width * (1 - 2 * margin) / w, height * (1 - 2 * margin) / h);
  return {box.minx, box.maxy, scale, (width - w * scale) * 0.5f, (height - h * scale) * 0.5f};
}

Box vertex_box(Model& model) {
  Box box;
  for (int d = 0; d < model.drawable_count(); ++d) {
    if (!visible(model, d)) continue;
    const float* p = model.drawable_vertex_positions()[d];
    for (int v = 0; v < model.drawable_vertex_counts()[d]; ++v) {
      // One infinite or NaN vertex would otherwise spoil the scale for the whole model.
      if (std::isfinite(p[2 * v]) && std::isfinite(p[2 * v + 1])) box.add(p[2 * v], p[2 * v + 1]);
    }
  }
  return box;
}

// The model's visible drawables in render order, with their masks.
raster::Canvas draw_model(Model& model, const std::vector<raster::Texture>& textures, const Fit& fit, int width,
                          int height) {
  const int n = model.drawable_count();
  // Filled for hidden drawables too, since a mask may refer to one. The meshes point into these
  // buffers, so they must neither be resized nor go away while drawing lasts.
  std::vector<std::vector<float>> pixels(static_cast<size_t>(n));
  for (int d = 0; d < n; ++d) {
    const float* p = model.drawable_vertex_positions()[d];
    auto& out = pixels[static_cast<size_t>(d)];
    out.resize(static_cast<size_t>(model.drawable_vertex_counts()[d]) * 2);
    for (size_t v = 0; v < out.size(); v += 2) {
      out[v] = (p[v] - fit.minx) * fit.scale + fit.offx;
      out[v + 1] = (fit.maxy - p[v + 1]) * fit.scale + fit.offy;
    }
  }
  // The mesh holds only pointers into pixels, the model and the textures, which makes it cheap to
  // build again for each use as a drawable or as a mask.
  auto mesh_of = [&](int d) {
    raster::Mesh m;
    m.positions = pixels[static_cast<size_t>(d)].data();
    m.uvs = model.drawable_vertex_uvs()[d];
    m.vertex_count = model.drawable_vertex_counts()[d];
    m.indices = model.drawable_indices()[d];
    m.index_count = model.drawable_index_counts()[d];
    int t = model.drawable_texture_indices()[d];
    // An index without a loaded texture gives null instead of reading past the list.
    m.texture = t >= 0 && t < static_cast<int>(textures.size()) ? &textures[static_cast<size_t>(t)] : nullptr;
    m.opacity = model.drawable_opacities()[d];
    // Colours are stored four floats to a drawable, and only r, g and b are taken.
    for (int i = 0; i < 3; ++i) {
      m.multiply[i] = model.drawable_multiply_colors()[4 * d + i];
      m.screen[i] = model.drawable_screen_colors()[4 * d + i];
    }
    uint8_t flags = model.drawable_constant_flags()[d];
    m.blend = blend_of(flags);
    m.cull_back_faces = !(flags & kIsDoubleSided);
    return m;
  };

  // Turns "place of each drawable" into "drawable at each place": render orders 2, 0, 1 become the
  // list 1, 2, 0. Orders out of range are dropped, and places nobody claims stay -1 and are
  // skipped below.
  std::vector<int> order(static_cast<size_t>(n), -1);
  for (int d = 0; d < n; ++d) {
    int r = model.drawable_render_orders()[d];
    if (r >= 0 && r < n) order[static_cast<size_t>(r)] = d;
  }
  raster::Canvas canvas(width, height);
  std::vector<int> mask_key;
  std::unique_ptr<raster::Mask> mask;
  for (int d : order) {
    if (d < 0 || !visible(model, d)) continue;
    const int mask_count = model.drawable_mask_counts()[d];
    if (mask_count > 0) {
      std::vector<int> key(model.drawable_masks()[d], model.drawable_masks()[d] + mask_count);
      // A mask covers the whole target, so it is kept while consecutive drawables name the same
      // list. The comparison includes the order of the list; a reordered one is built again.
      if (!mask || key != mask_key) {
        mask = std::make_unique<raster::Mask>(width, height);
        for (int m : key) {
          // Visibility is not asked for here: a hidden drawable still adds its shape to the mask.
          if (m >= 0 && m < n) mask->add(mesh_of(m));
        }
        mask_key = std::move(key);
      }
    }
    canvas.draw(mesh_of(d), mask_count > 0 ? mask.get() : nullptr,
                mask_count > 0 && (model.drawable_constant_flags()[d] & kIsInvertedMask));
  }
  return canvas;
}

// Where the drawn picture is not (nearly) transparent, in model units.
Box drawn_box(const raster::Canvas& canvas, const Fit& fit) {
  Box box;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      // Fainter than 4 of 255 counts as empty, so barely visible fringes do not widen the box.
      if (canvas.pixel(x, y)[3] < 4.0f / 255) continue;
      box.add(fit.x_of(static_cast<float>(x)), fit.y_of(static_cast<float>(y)));
      // A pixel covers the area up to its next column and row. Adding both corners means that even
      // a single drawn pixel gives a box with width and height.
      box.add(fit.x_of(x + 1.0f), fit.y_of(y + 1.0f));
    }
  }
  return box;
}

}  // namespace

bool render_model_preview(const fs::path& model3_json, const fs::path& out_png, int width, int height,
                          std::string* error) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    return fail(error, "picture size must be between 1 and " + std::to_string(kMaxSide));
  }
  std::vector<uint8_t> bytes;
  if (!read_file(model3_json, &bytes, error)) return false;
  json settings = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!settings.is_object() || !settings.contains("FileReferences") || !settings["FileReferences"].is_object()) {
    return fail(error, model3_json.string() + " is not a model3.json (no FileReferences)");
  }
  const json& refs = settings["FileReferences"];
  const fs::path base = model3_json.parent_path();

  fs::path moc_path;
  if (!refs.contains("Moc")) return fail(error, "model3.json names no moc3 file");
  if (!resolve_reference(base, refs["Moc"], &moc_path, error)) return false;
  std::vector<uint8_t> moc_bytes;
  if (!read_file(moc_path, &moc_bytes, error)) return false;
  // Kept apart from the caller's error so that the path can be put in front of the reader's
  // message.
  std::string moc_error;
  auto moc = Moc::load(moc_bytes.data(), moc_bytes.size(), &moc_error);
  if (!moc) return fail(error, moc_path.string() + ": " + moc_error);
  auto model = Model::create(*moc);
  if (!model) return fail(error, moc_path.string() + ": the model could not be created");

  std::vector<raster::Texture> textures;
  if (refs.contains("Textures") && refs["Textures"].is_array()) {
    for (const json& t : refs["Textures"]) {
      fs::path file;
      png::Image image;
      // One bad texture ends the whole preview: drawables refer to textures by their place in this
      // list, so skipping one would shift all those after it.
      if (!resolve_reference(base, t, &file, error) || !png::read_rgba(file, &image, error)) return false;
      textures.push_back(raster::Texture::from_straight_rgba(image.width, image.height, image.rgba.data()));
    }
  }

  std::copy_n(model->parameter_default_values(), model->parameter_count(), model->parameter_values());
  // The pose changes only the parts it names, so all parts start fully shown. Values, opacities
  // and pose must be in place before update(), which computes what is measured and drawn.
  std::fill_n(model->part_opacities(), model->part_count(), 1.0f);
  fs::path pose_file;
  // No error is passed on: a pose outside the folder is ignored like a missing one, and the
  // picture is made without it.
  if (refs.contains("Pose") && resolve_reference(base, refs["Pose"], &pose_file, nullptr)) {
    apply_pose(pose_file, *model);
  }
  model->update();

  // Fitted to the vertices first; then, since meshes may carry transparent margins,
  // refitted to what a small drawing actually covers.
  Box box = vertex_box(*model);
  if (box.empty()) return fail(error, "the model shows nothing at its default parameters");
  constexpr int kProbe = 256;
  // No margin here, so the small drawing uses its pixels for the model. The result is converted
  // back to model units with this same fit, which makes it valid for a target of another size.
  const Fit probe_fit = fit_box(box, kProbe, kProbe, 0);
  Box drawn = drawn_box(draw_model(*model, textures, probe_fit, kProbe, kProbe), probe_fit);
  // If the probe shows nothing above the threshold, the box around the vertices is kept.
  if (!drawn.empty()) box = drawn;

  // Supersampled target, averaged down when written.
  const int factor = std::max(width, height) <= 2048 ? 2 : 1;
  // The default 450 x 800 is drawn at 900 x 1600, and each output pixel then comes from 2 x 2
  // canvas pixels.
  const int cw = width * factor, ch = height * factor;
  raster::Canvas canvas = draw_model(*model, textures, fit_box(box, cw, ch, kMargin), cw, ch);

  png::Image picture{width, height, canvas.to_straight_rgba8(factor)};
  // Written beside the target and renamed, so readers never see half a file.
  fs::path tmp = out_png;
  // Appended to the full name, so the temporary file lies in the same folder and the rename need
  // not cross file systems.
  tmp += ".tmp";
  if (!png::write_rgba(tmp, picture, error)) return false;
  std::error_code ec;
  fs::rename(tmp, out_png, ec);
  if (ec) {
    // A failed rename should not leave the temporary file beside the target.
    fs::remove(tmp, ec);
    return fail(error, "cannot write " + out_png.string());
  }
  return true;
}

}  // namespace l2d
