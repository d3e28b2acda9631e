// The character as the shell draws it: a replica of the page's model. The page keeps the model's
// runtime, motions and physics and sends, once per model, its moc file and PNG textures and then,
// for each frame it draws, the model's parameter values and part opacities. The replica updates
// its own copy of the model (the same moc) with those values and paints it with the software
// painter, redrawing only the regions that changed. Messages (JSON, see docs/shell-bridge.md):
//   {"type": "model", "moc": source, "textures": [{"source": source, "halvings": n}, ...]}
//     where a source is {"file": "/path"} (a file of the program's own, read by the shell) or
//     {"base64": "..."} (the file's bytes, for models from elsewhere)
//   [left, top, width, height, resolution, a, b, c, d, tx, ty, opacity, step,
//    parameter count, values..., part count, opacities...]       (a frame)
//   {"type": "clear"}    nothing is drawn until the next frame
//   {"type": "release"}  the model is no longer drawn
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace l2d {
class Moc;
class Model;
namespace draw {
class Painter;
class Texture;
}  // namespace draw
}  // namespace l2d

namespace nuvolet {

// Where a frame's numbers sit.
enum StageFrame : int {
  kFrameLeft = 0,    // the picture's place in the window, logical pixels
  kFrameTop,
  kFrameWidth,       // the picture's size in device pixels
  kFrameHeight,
  kFrameResolution,  // device pixels per logical pixel
  kFrameTransform,   // six numbers: model units to device pixels (a b c d tx ty)
  kFrameOpacity = kFrameTransform + 6,
  kFrameStep,        // device pixels a drawable may move before it is drawn anew
  kFrameParameters,  // the parameter count, then the values; then the part count and opacities
};

// Whether a "model" message gives every file by its path (none as bytes).
bool stage_model_by_paths(const nlohmann::json& message);

// The type of a stage message: its "type" when that is a text, else "" (a frame, or nonsense).
std::string stage_message_type(const nlohmann::json& message);

// The largest picture a frame may ask for (device pixels a side): far beyond any window.
inline constexpr int kStageMaxSide = 8192;
// Device pixels per logical pixel a frame may give: a region's place in the window is its place in
// the picture divided by this, so it must stay well away from 0.
inline constexpr float kStageMinResolution = 1.0f / 16;
inline constexpr float kStageMaxResolution = 16;
// How far from the window's corner a picture may be placed (logical pixels), and the largest
// number in its transform: both far beyond any window, yet safe as whole pixels.
inline constexpr float kStageMaxOffset = 1 << 20;
inline constexpr float kStageMaxTransform = 1 << 20;

// A changed region of the picture in device pixels, [x0, x1) x [y0, y1).
struct StageRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class StageReplica {
 public:
  // Reads a file of the program's own by its path ("/live2d/..."); nullopt when there is none.
  using FileReader = std::function<std::optional<std::string>(std::string_view path)>;

  // The picture's byte order: red, green, blue, alpha, or blue, green, red, alpha (cairo's ARGB32
  // in memory on a little-endian machine, so that a surface can be laid over the picture itself).
  enum class Order { rgba, bgra };

  explicit StageReplica(FileReader read_file = {}, Order order = Order::rgba);
  ~StageReplica();
  StageReplica(const StageReplica&) = delete;
  StageReplica& operator=(const StageReplica&) = delete;

  // What a message changed.
  enum class Change {
    none,     // nothing to show (or the message was refused: error() says why)
    regions,  // regions() of the picture changed
    all,      // the whole picture changed (a new size, a clear, a release)
  };
  Change handle(const nlohmann::json& message);

  // A model made from a "model" message apart from any replica (on another thread, or before the
  // window exists), for a replica to adopt. Null, with the reason in `why`, when it cannot be made.
  struct Prepared;
  struct PreparedDeleter {
    void operator()(Prepared* prepared) const;
  };
  using PreparedModel = std::unique_ptr<Prepared, PreparedDeleter>;
  static PreparedModel prepare(const nlohmann::json& message, const FileReader& read_file, Order order, std::string* why);
  // Takes a prepared model as if its "model" message had come (the picture is cleared).
  Change adopt(PreparedModel prepared);
  // Why the last message was refused; empty when it was taken.
  const std::string& error() const { return error_; }

  bool has_model() const { return model_ != nullptr; }
  // The held model's message when it gave every file by path; null otherwise.
  const nlohmann::json& model_by_paths() const { return by_paths_; }
  // The picture (premultiplied, in the replica's byte order, row 0 at the top; it moves when the
  // size changes) and its geometry from the last frame.
  int width() const;
  int height() const;
  const uint8_t* pixels() const;
  const std::vector<StageRect>& regions() const { return regions_; }
  double left() const { return left_; }
  double top() const { return top_; }
  double resolution() const { return resolution_; }
  long long frames() const { return frames_; }

 private:
  Change load(const nlohmann::json& message);
  Change frame(const nlohmann::json& numbers);
  Change clear();
  Change refuse(std::string why);

  FileReader read_file_;
  Order order_;
  std::unique_ptr<l2d::Moc> moc_;
  std::unique_ptr<l2d::Model> model_;
  std::unique_ptr<std::vector<l2d::draw::Texture>> textures_;
  // The model's message, when all its files were given by path: the same message again keeps it.
  nlohmann::json by_paths_;
  std::unique_ptr<l2d::draw::Painter> painter_;
  std::vector<float> numbers_;
  std::vector<StageRect> regions_;
  std::string error_;
  double left_ = 0, top_ = 0, resolution_ = 1;
  long long frames_ = 0;
};

}  // namespace nuvolet
