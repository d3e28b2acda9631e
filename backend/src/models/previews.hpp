// Preview pictures of models, rendered on first request by the Live2D runtime's offscreen
// renderer (when the build has it) and kept as PNG files under <data>/previews/.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace nuvolet::backend {

class Previews {
 public:
  static constexpr int kWidth = 360;
  static constexpr int kHeight = 640;
  static bool available();
  // The cached or newly rendered picture `name`.png of the model, or nullopt.
  std::optional<std::filesystem::path> picture(const std::filesystem::path& data_dir, const std::string& name,
                                               const std::filesystem::path& model3);

 private:
  std::mutex mutex_;  // one rendering at a time
};

}  // namespace nuvolet::backend
