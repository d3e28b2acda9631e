#include "character_memory.hpp"

#include <cstdio>
#include <system_error>

#include "nuvolet/file_store.hpp"
#include "nuvolet/last_character.hpp"

namespace nuvolet::gtk {

std::optional<std::filesystem::path> CharacterMemory::file() {
  if (!file_) {
    const StoreResult folder = resolve_data_dir();
    if (folder.ok) file_ = last_character_file(folder.text);
  }
  return file_;
}

bool CharacterMemory::show_on(WebWindow& window, const AssetTable& assets) {
  const std::optional<std::filesystem::path> path = file();
  if (!path || !window.stage()) return false;
  std::optional<LastCharacter> last = read_last_character(*path);
  if (!last) return false;
  text_ = last_character_text(*last);
  std::string why;
  StageReplica::PreparedModel model =
      StageReplica::prepare(last->model, program_files(&assets), StageReplica::Order::bgra, &why);
  if (!model) {
    std::fprintf(stderr, "nuvolet: the character last drawn cannot be drawn now: %s\n", why.c_str());
    return false;
  }
  const ScreenRect now = window.logical_size();
  if (now.width != last->window_width || now.height != last->window_height) {
    window.set_size(last->window_width, last->window_height);
  }
  return window.stage()->show_early(std::move(model), last->frame);
}

void CharacterMemory::remember(const nlohmann::json* by_paths, const nlohmann::json& frame, ScreenRect window) {
  const std::optional<std::filesystem::path> path = file();
  if (!path) return;
  std::string text;
  if (by_paths) text = last_character_text(LastCharacter{*by_paths, frame, window.width, window.height});
  if (text == text_) return;
  text_ = text;
  jobs_.post([path = *path, text = std::move(text)] {
    if (text.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return;
    }
    if (const std::string failure = write_file_atomically(path, text); !failure.empty()) {
      std::fprintf(stderr, "nuvolet: the character last drawn is not kept: %s\n", failure.c_str());
    }
  });
}

}  // namespace nuvolet::gtk
