// The character as the shell's stage last drew it (a LastCharacter record in the data folder),
// drawn at the next start as soon as the window exists, while the page is still loading: its files
// are read and decoded on a thread of their own while GTK and WebKit start. The page's own model
// then takes over (the same files are not read again) or, when the page has none to show, the
// character drawn early is let go.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "native_stage.hpp"
#include "nuvolet/assets.hpp"
#include "nuvolet/file_jobs.hpp"
#include "nuvolet/last_character.hpp"
#include "nuvolet/window_place.hpp"
#include "web_window.hpp"

namespace nuvolet::gtk {

class CharacterMemory {
 public:
  explicit CharacterMemory(FileJobs& jobs) : jobs_(jobs) {}
  ~CharacterMemory();
  CharacterMemory(const CharacterMemory&) = delete;
  CharacterMemory& operator=(const CharacterMemory&) = delete;

  // Reads the record and starts making its model on a thread of its own.
  void prepare(const AssetTable& assets);

  // The size of the window the kept character was drawn in (once prepare() found one).
  std::optional<ScreenRect> window_size() const;

  // Draws the kept character on the window's stage once its model is made (at once if it is),
  // the window given the size it had then (the page gives it its size again once loaded).
  // `drawn` runs when it was drawn. The window must outlive this object or the drawing.
  void show_on(WebWindow& window, std::function<void()> drawn);

  // Keeps the model the page handed over by paths with a frame of it at rest and the window's
  // size; a model whose files came as bytes (null) is not kept, and the record goes.
  void remember(const nlohmann::json* by_paths, const nlohmann::json& frame, ScreenRect window);

 private:
  struct Making;  // the model being made, shared with the thread making it
  std::optional<std::filesystem::path> file();
  void show_if_made();

  FileJobs& jobs_;
  std::optional<std::filesystem::path> file_;
  std::string text_;  // the record as this process last read or wrote it
  std::optional<LastCharacter> last_;
  std::shared_ptr<Making> making_;
  std::thread worker_;
  WebWindow* window_ = nullptr;
  std::function<void()> drawn_;
};

}  // namespace nuvolet::gtk
