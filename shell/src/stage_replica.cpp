/*
 * Keeps a native copy of a stage: JSON messages bring in a model or a list of numbers, and a
 * painter draws the model into a pixel buffer that the accessors expose. Object messages load,
 * clear or release; an array is one frame and needs a model adopted first. Loading is split in
 * two: prepare builds everything from the message without touching the replica, and adopt swaps it
 * in, so a failed load leaves the model held before in place. The error text and changed regions
 * describe the latest message alone.
 */
#include "nuvolet/stage_replica.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <glib.h>

#include "l2d/core.hpp"
#include "l2d/draw.hpp"
#include "l2d/png_io.hpp"
#include "nuvolet/common/png_size.hpp"
#include "nuvolet/common/texture_budget.hpp"

namespace nuvolet {

namespace {

// Asks only whether the source names a file as a string; bytes_of judges the path itself later.
bool by_path(const nlohmann::json& source) {
  if (!source.is_object()) return false;
  const auto file = source.find("file");
  return file != source.end() && file->is_string();
}

// Gives the raw bytes of a source, or nothing when it has none usable. A string "file" wins over
// "base64": if its path is refused or the read gives nothing, there is no fallback to the encoded
// text.
std::optional<std::string> bytes_of(const nlohmann::json& source, const StageReplica::FileReader& read_file) {
  if (!source.is_object()) return std::nullopt;
  if (const auto file = source.find("file"); file != source.end() && file->is_string()) {
    const std::string& path = file->get_ref<const std::string&>();
    if (!read_file || path.empty() || path.front() != '/') return std::nullopt;
    return read_file(path);
  }
  const auto text = source.find("base64");
  if (text == source.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) return std::nullopt;
  gsize size = 0;
  guchar* bytes = g_base64_decode(text->get_ref<const std::string&>().c_str(), &size);
  std::optional<std::string> out;
  // A decode that yields zero bytes counts as no source. g_free takes null, so a failed decode
  // needs no branch of its own.
  if (bytes && size > 0) out.emplace(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  return out;
}

}  // namespace

std::string stage_message_type(const nlohmann::json& message) {
  if (!message.is_object()) return {};
  const auto type = message.find("type");
  return type != message.end() && type->is_string() ? type->get<std::string>() : std::string();
}

// True when the moc and each texture come from files, which makes the message itself a short key
// for the model. An empty texture list passes, since all_of holds for no elements; a missing list
// does not.
bool stage_model_by_paths(const nlohmann::json& message) {
  if (!message.is_object() || !message.contains("moc") || !by_path(message["moc"])) return false;
  const auto list = message.find("textures");
  if (list == message.end() || !list->is_array()) return false;
  return std::all_of(list->begin(), list->end(),
                     [](const nlohmann::json& t) { return t.is_object() && t.contains("source") && by_path(t["source"]); });
}

// What prepare hands to adopt. by_paths stays null for a model with embedded data, so such a model
// is built again whenever it is sent.
struct StageReplica::Prepared {
  std::unique_ptr<l2d::Moc> moc;
  std::unique_ptr<l2d::Model> model;
  std::unique_ptr<std::vector<l2d::draw::Texture>> textures;
  nlohmann::json by_paths;
};

// The deletion is defined here because Prepared is a complete type only in this source file.
void StageReplica::PreparedDeleter::operator()(Prepared* prepared) const { delete prepared; }

StageReplica::StageReplica(FileReader read_file, Order order) : read_file_(std::move(read_file)), order_(order) {}
StageReplica::~StageReplica() = default;

int StageReplica::width() const { return painter_ ? painter_->width() : 0; }
int StageReplica::height() const { return painter_ ? painter_->height() : 0; }
const uint8_t* StageReplica::pixels() const { return painter_ ? painter_->pixels() : nullptr; }

// Change::none is also the answer of a frame that altered nothing; error_ is what tells a refusal
// apart.
StageReplica::Change StageReplica::refuse(std::string why) {
  error_ = std::move(why);
  return Change::none;
}

StageReplica::Change StageReplica::handle(const nlohmann::json& message) {
  error_.clear();
  regions_.clear();
  if (message.is_array()) return frame(message);
  const std::string type = stage_message_type(message);
  if (type == "model") return load(message);
  if (type == "clear") return clear();
  if (type == "release") {
    // Blanks the picture but keeps the painter, so width, height and pixels still answer after a
    // release.
    const Change change = clear();
    model_.reset();
    moc_.reset();
    textures_.reset();
    by_paths_ = nullptr;
    return change;
  }
  return refuse("unknown stage message");
}

// A message equal to the stored one skips reading and decoding and just blanks the picture. The
// whole JSON is compared, so the same paths with another "halvings" value count as another model.
StageReplica::Change StageReplica::load(const nlohmann::json& message) {
  // The model held already (its files by the same paths): nothing to read again.
  if (model_ && !by_paths_.is_null() && by_paths_ == message) return clear();
  std::string why;
  PreparedModel prepared = prepare(message, read_file_, order_, &why);
  if (!prepared) return refuse(why);
  return adopt(std::move(prepared));
}

// Works from its arguments alone and uses no member of the replica. A bad moc or a broken texture
// budget ends in null, with the reason in why if the caller passed one; an unreadable texture is
// tolerated.
StageReplica::PreparedModel StageReplica::prepare(const nlohmann::json& message, const FileReader& read_file, Order order,
                                                  std::string* why) {
  const auto fail = [why](std::string text) -> PreparedModel {
    if (why) *why = std::move(text);
    return nullptr;
  };
  if (!message.is_object()) return fail("a model message that is no object");
  const std::optional<std::string> moc = message.contains("moc") ? bytes_of(message["moc"], read_file) : std::nullopt;
  std::string reason;
  std::unique_ptr<l2d::Moc> parsed =
      moc ? l2d::Moc::load(reinterpret_cast<const uint8_t*>(moc->data()), moc->size(), &reason) : nullptr;
  if (!parsed) return fail("the moc cannot be read" + (reason.empty() ? std::string() : ": " + reason));
  std::unique_ptr<l2d::Model> model = l2d::Model::create(*parsed);
  if (!model) return fail("the model cannot be made");
  auto textures = std::make_unique<std::vector<l2d::draw::Texture>>();
  const auto list = message.find("textures");
  if (list != message.end() && list->is_array()) {
    // Every texture's bytes first, their declared sizes weighed against the budget before any is
    // decoded: a small PNG may declare a huge picture.
    std::vector<std::optional<std::string>> files;
    uint64_t pixels = 0;
    for (const nlohmann::json& t : *list) {
      files.push_back(t.is_object() && t.contains("source") ? bytes_of(t["source"], read_file) : std::nullopt);
      const auto size = files.back() ? common::png_size(reinterpret_cast<const uint8_t*>(files.back()->data()),
                                                        files.back()->size())
                                     : std::nullopt;
      if (!size) continue;
      if (size->width > common::kMaxTextureSide || size->height > common::kMaxTextureSide) {
        return fail("a texture of " + std::to_string(size->width) + " x " + std::to_string(size->height) +
                    " pixels is larger than " + std::to_string(common::kMaxTextureSide) + " a side");
      }
      // Summed in 64 bits and checked after each texture, so the load stops at the first one that
      // takes the total past the budget.
      pixels += uint64_t{size->width} * size->height;
      if (pixels > common::kModelTexturePixelBudget) {
        return fail("the model's textures hold more than " + std::to_string(common::kModelTexturePixelBudget) +
                    " pixels together");
      }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      const nlohmann::json& t = (*list)[i];
      const std::optional<std::string>& png = files[i];
      l2d::png::Image image;
      // A texture that cannot be read leaves its drawables undrawn, as the page's painters do.
      if (!png || !l2d::png::decode_rgba(reinterpret_cast<const uint8_t*>(png->data()), png->size(), &image, nullptr)) {
        // An empty texture holds the place, so later textures keep the index they have in the
        // message.
        textures->emplace_back();
        continue;
      }
      if (order == Order::bgra) {
        // Swaps red and blue in each four-byte pixel: 10 20 30 255 becomes 30 20 10 255. Alpha
        // stays last in both orders.
        for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);
      }
      textures->push_back(l2d::draw::Texture::from_straight_rgba(image.width, image.height, image.rgba.data()));
      // A "halvings" member that is missing, fractional, zero or negative drops no level.
      const auto halvings_member = t.find("halvings");
      const int halvings = halvings_member != t.end() && halvings_member->is_number_integer() ? halvings_member->get<int>() : 0;
      if (halvings > 0) textures->back().drop_levels(halvings);
    }
  }
  PreparedModel prepared(new Prepared);
  prepared->moc = std::move(parsed);
  prepared->model = std::move(model);
  prepared->textures = std::move(textures);
  if (stage_model_by_paths(message)) prepared->by_paths = message;
  return prepared;
}

// Resets the error and regions itself, so it also works when called without handle. Null is
// refused before the held model changes. The old picture is blanked, and the new model appears
// only once a frame arrives.
StageReplica::Change StageReplica::adopt(PreparedModel prepared) {
  error_.clear();
  regions_.clear();
  if (!prepared) return refuse("no model to take");
  const Change change = clear();
  moc_ = std::move(prepared->moc);
  model_ = std::move(prepared->model);
  textures_ = std::move(prepared->textures);
  by_paths_ = std::move(prepared->by_paths);
  return change;
}

// Checks the whole array before touching the model or the painter, so a refused frame leaves the
// last pose and picture as they were. The array holds a head with size, place and transform, then
// the parameter count and values, then the part count and values.
StageReplica::Change StageReplica::frame(const nlohmann::json& numbers) {
  if (!model_) return refuse("a frame before its model");
  numbers_.clear();
  for (const nlohmann::json& v : numbers) {
    // Finite as floats: a number beyond a float's range would become infinite here.
    if (!v.is_number() || !std::isfinite(v.get<double>()) || std::abs(v.get<double>()) > 1e30) {
      return refuse("a frame holds something other than finite numbers");
    }
    numbers_.push_back(v.get<float>());
  }
  const float* f = numbers_.data();
  const size_t count = numbers_.size();
  // Guarantees that the element at kFrameParameters exists, where the parameter count is read
  // below.
  if (count <= kFrameParameters) return refuse("a frame too short");
  const float w = f[kFrameWidth], h = f[kFrameHeight], resolution = f[kFrameResolution];
  if (!(w >= 1 && h >= 1 && w <= kStageMaxSide && h <= kStageMaxSide && resolution >= kStageMinResolution &&
        resolution <= kStageMaxResolution)) {
    return refuse("a frame of an impossible size");
  }
  // The place and the transform become whole pixels in the window (NativeStage::show, the painter).
  if (std::abs(f[kFrameLeft]) > kStageMaxOffset || std::abs(f[kFrameTop]) > kStageMaxOffset) {
    return refuse("a frame placed impossibly far");
  }
  for (int i = 0; i < 6; ++i) {
    if (std::abs(f[kFrameTransform + i]) > kStageMaxTransform) return refuse("a frame with an impossible transform");
  }
  if (!(f[kFrameStep] >= 0 && f[kFrameStep] <= kStageMaxSide)) return refuse("a frame with an impossible step");
  const size_t parameters = static_cast<size_t>(model_->parameter_count());
  // Writing K for kFrameParameters, a model with 3 parameters and 2 parts has its part count at K
  // + 4 and needs exactly K + 7 numbers.
  const size_t parts_at = kFrameParameters + 1 + parameters;
  const size_t parts = static_cast<size_t>(model_->part_count());
  // The bound on parts_at is tested before f[parts_at] is read, and the last test wants the exact
  // length, so both copies below stay inside the array.
  if (f[kFrameParameters] != static_cast<float>(parameters) || parts_at >= count ||
      f[parts_at] != static_cast<float>(parts) || parts_at + 1 + parts != count) {
    return refuse("a frame for another model");
  }
  std::copy_n(f + kFrameParameters + 1, parameters, model_->parameter_values());
  std::copy_n(f + parts_at + 1, parts, model_->part_opacities());
  // Runs after both copies and before the drawing, so that the picture shows this frame's values.
  model_->update();

  // The fraction is cut off, so 300.9 becomes 300; the lower bound of 1 checked above keeps both
  // sides from reaching zero.
  const int width = static_cast<int>(w), height = static_cast<int>(h);
  Change change = Change::regions;
  if (!painter_) {
    painter_ = std::make_unique<l2d::draw::Painter>(width, height);
    painter_->set_bgra(order_ == Order::bgra);
    change = Change::all;
  } else if (painter_->width() != width || painter_->height() != height) {
    painter_->resize(width, height);
    change = Change::all;
  }
  // These three values are not passed to the painter, so its regions could not reveal that they
  // changed; the whole picture is reported instead.
  if (f[kFrameLeft] != left_ || f[kFrameTop] != top_ || resolution != resolution_) change = Change::all;
  left_ = f[kFrameLeft];
  top_ = f[kFrameTop];
  resolution_ = resolution;
  const float* m = f + kFrameTransform;
  painter_->set_step(f[kFrameStep]);
  painter_->draw(*model_, *textures_, l2d::draw::Transform{m[0], m[1], m[2], m[3], m[4], m[5]}, f[kFrameOpacity]);
  ++frames_;
  // The list is filled for a full change too. With no full change and no region, the frame is
  // reported as none and nothing needs repainting.
  for (const l2d::draw::Rect& r : painter_->regions()) regions_.push_back(StageRect{r.x0, r.y0, r.x1, r.y1});
  if (change == Change::regions && regions_.empty()) return Change::none;
  return change;
}

// Without a painter there is no picture yet, so there is nothing to blank or report.
StageReplica::Change StageReplica::clear() {
  if (!painter_) return Change::none;
  painter_->clear();
  return Change::all;
}

}  // namespace nuvolet
