/*
 * Writes repeatedly halved PNG copies of a model's textures beside the originals, plus a JSON
 * sidecar that lists them with the original sizes. write_texture_levels takes the texture names
 * from the model's settings, derives each level from the one before, and writes a copy only when
 * it is missing or older than its source. Copies and sidecar alike go through replace_file. The
 * sidecar comes last, so a failure on the way leaves the previous one in place, while copies
 * already written remain.
 */
#include "l2d/texture_levels.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace l2d {
namespace fs = std::filesystem;

// Averages 2x2 blocks of straight-alpha texels, weighting colour by alpha so that transparent
// texels don't bleed in. One opaque red texel among three clear ones gives alpha (255 + 2) / 4 =
// 64 and red still 255. The image needs at least one texel.
png::Image halve_texture(const png::Image& image) {
  png::Image out;
  out.width = std::max(1, image.width / 2);
  out.height = std::max(1, image.height / 2);
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  // Clamping repeats the last row or column when a side is already 1.
  auto texel = [&](int x, int y) {
    x = std::min(x, image.width - 1);
    y = std::min(y, image.height - 1);
    return &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
  };
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const uint8_t* four[4] = {texel(2 * x, 2 * y), texel(2 * x + 1, 2 * y), texel(2 * x, 2 * y + 1),
                                texel(2 * x + 1, 2 * y + 1)};
      unsigned alpha = 0, colour[3] = {0, 0, 0};
      for (const uint8_t* t : four) {
        alpha += t[3];
        for (int c = 0; c < 3; ++c) colour[c] += t[c] * t[3];
      }
      uint8_t* d = &out.rgba[(static_cast<size_t>(y) * out.width + x) * 4];
      d[3] = static_cast<uint8_t>((alpha + 2) / 4);
      // Divides by the unrounded alpha sum, the total of the weights; a fully clear block has no
      // weights and becomes black.
      for (int c = 0; c < 3; ++c) d[c] = alpha == 0 ? 0 : static_cast<uint8_t>((colour[c] + alpha / 2) / alpha);
    }
  }
  return out;
}

namespace {

// Returns false so that callers can report and leave in one statement; a null error drops the
// text.
bool fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

// Equal times count as up to date. A missing file or an unreadable time gives false, which makes
// the caller write the copy again.
bool newer_than(const fs::path& file, const fs::path& source) {
  std::error_code ec;
  const auto made = fs::last_write_time(file, ec);
  if (ec) return false;
  const auto from = fs::last_write_time(source, ec);
  return !ec && made >= from;
}

// The file written whole beside its place (by `write`, given the partial file's path), then moved
// there, so that an interrupted build never leaves half a file behind.
template <typename Write>
bool replace_file(const fs::path& file, Write write, std::string* error) {
  // Staying in the same folder keeps the rename within one file system.
  const fs::path partial = file.string() + ".part";
  if (!write(partial)) return false;
  std::error_code ec;
  fs::rename(partial, file, ec);
  return ec ? fail(error, file.string() + ": " + ec.message()) : true;
}

// Writes text only when it differs from the file's, so that a rebuild leaves the file as it was.
bool write_if_different(const fs::path& file, const std::string& text, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream old;
  old << in.rdbuf();
  // A missing file leaves the stream failed, so it is written whatever the text is.
  if (in && old.str() == text) return true;
  // The output stream is closed when the lambda returns, before replace_file renames the partial
  // file.
  return replace_file(file, [&](const fs::path& partial) {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    return out ? true : fail(error, partial.string() + ": cannot be written");
  }, error);
}

}  // namespace

bool write_texture_levels(const fs::path& model3_json, std::string* error) {
  std::ifstream in(model3_json);
  if (!in) return fail(error, model3_json.string() + ": cannot be read");
  // With exceptions turned off, a syntax error comes back as a discarded value.
  const nlohmann::json settings = nlohmann::json::parse(in, nullptr, false);
  if (settings.is_discarded()) return fail(error, model3_json.string() + ": not JSON");
  const nlohmann::json* textures = nullptr;
  if (auto refs = settings.find("FileReferences"); refs != settings.end() && refs->is_object()) {
    if (auto t = refs->find("Textures"); t != refs->end() && t->is_array()) textures = &*t;
  }
  if (!textures) return fail(error, model3_json.string() + ": names no textures");

  const fs::path folder = model3_json.parent_path();
  nlohmann::json list = nlohmann::json::array();
  for (const nlohmann::json& name : *textures) {
    if (!name.is_string()) return fail(error, model3_json.string() + ": a texture is not a file name");
    // Normalising moves any climb to the front: "a/../../x.png" becomes "../x.png", so checking
    // the first component is enough.
    const fs::path relative = fs::path(name.get<std::string>()).lexically_normal();
    if (relative.is_absolute() || relative.empty() || *relative.begin() == "..") {
      return fail(error, model3_json.string() + ": texture outside the model's folder: " + relative.string());
    }
    const fs::path source = folder / relative;
    png::Image image;
    if (!png::read_rgba(source, &image, error)) return false;
    nlohmann::json halved = nlohmann::json::array();
    png::Image level = std::move(image);
    const int width = level.width, height = level.height;
    // Tests the sides the next copy would have, so both must still reach the minimum: a square
    // texture four times that size gets two copies.
    for (int k = 1; level.width / 2 >= kSmallestHalvedSide && level.height / 2 >= kSmallestHalvedSide; ++k) {
      fs::path copy = relative;
      // "skin.png" becomes "skin.1.png", then "skin.2.png".
      copy.replace_extension("." + std::to_string(k) + ".png");
      const fs::path target = folder / copy;
      // Runs even if the copy on disk is current, because the next level is made from this one.
      level = halve_texture(level);
      if (!newer_than(target, source) &&
          !replace_file(target, [&](const fs::path& partial) { return png::write_rgba(partial, level, error); }, error)) {
        return false;
      }
      halved.push_back(copy.generic_string());
    }
    // Added even when no copy was made, so entries keep the order and positions of the model's
    // texture list.
    list.push_back({{"width", width}, {"height", height}, {"halved", std::move(halved)}});
  }
  std::string stem = model3_json.filename().string();
  const std::string suffix = ".model3.json";
  // "m.model3.json" gives "m.texture-levels.json"; a name without that ending is kept whole.
  if (stem.size() > suffix.size() && stem.ends_with(suffix)) stem.resize(stem.size() - suffix.size());
  const nlohmann::json sidecar{{"textures", std::move(list)}};
  return write_if_different(folder / (stem + ".texture-levels.json"), sidecar.dump(2) + "\n", error);
}

}  // namespace l2d
