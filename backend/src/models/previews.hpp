// Preview pictures of models, rendered on first request by the Live2D runtime's offscreen
// renderer (when the build has it) and kept as PNG files under <data>/previews/.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nuvolet::backend {

// Draws the model of a model3.json into a PNG of width × height; false (and why in `error`) when
// it cannot.
using PreviewRenderer = std::function<bool(const std::filesystem::path& model3, const std::filesystem::path& out_png,
                                           int width, int height, std::string* error)>;

class Previews {
 public:
  static constexpr int kWidth = 360;
  static constexpr int kHeight = 640;
  // The runtime's renderer when the build has one, else none.
  static PreviewRenderer builtin_renderer();

  explicit Previews(PreviewRenderer render = builtin_renderer()) : render_(std::move(render)) {}
  bool available() const { return static_cast<bool>(render_); }

  // The names pictures are kept under: an imported model's by its id, a catalog model's by its key.
  static std::string imported_name(int64_t id);
  static std::string builtin_name(std::string_view key);
  // Whether a file of the previews folder is one of our pictures ("<name>.png" of those names).
  static bool is_picture_file(std::string_view file_name);

  // The cached or newly rendered picture `name`.png of the model, or nullopt (never throws: a
  // model whose picture cannot be drawn, or whose textures exceed the budget of decoded pixels,
  // has none).
  std::optional<std::filesystem::path> picture(const std::filesystem::path& data_dir, const std::string& name,
                                               const std::filesystem::path& model3);

 private:
  std::optional<std::filesystem::path> render(const std::filesystem::path& data_dir, const std::string& name,
                                              const std::filesystem::path& model3);

  PreviewRenderer render_;
  std::mutex mutex_;  // one rendering at a time
};

}  // namespace nuvolet::backend
