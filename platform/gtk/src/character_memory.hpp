// The character as the shell's stage last drew it (a LastCharacter record in the data folder),
// drawn at the next start as soon as the window exists, while the page is still loading; the page's
// own model then takes over (the same files are not read again) or, when the page has none to show,
// the character drawn early is let go.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "native_stage.hpp"
#include "web_window.hpp"
#include "nuvolet/assets.hpp"
#include "nuvolet/file_jobs.hpp"
#include "nuvolet/window_place.hpp"

namespace nuvolet::gtk {

class CharacterMemory {
 public:
  explicit CharacterMemory(FileJobs& jobs) : jobs_(jobs) {}

  // Draws the kept character on the window's stage, the window given the size it had then (the
  // page gives it its size again once loaded). True when it was drawn.
  bool show_on(WebWindow& window, const AssetTable& assets);

  // Keeps the model the page handed over by paths with the frame first drawn of it and the
  // window's size; a model whose files came as bytes (null) is not kept, and the record goes.
  void remember(const nlohmann::json* by_paths, const nlohmann::json& frame, ScreenRect window);

 private:
  std::optional<std::filesystem::path> file();

  FileJobs& jobs_;
  std::optional<std::filesystem::path> file_;
  std::string text_;  // the record as this process last read or wrote it
};

}  // namespace nuvolet::gtk
