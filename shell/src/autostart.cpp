#include "nuvolet/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "nuvolet/app_config.hpp"
#include "nuvolet/common/atomic_file.hpp"

namespace nuvolet {
namespace {

namespace fs = std::filesystem;

// Characters that make an Exec argument need quoting (freedesktop desktop entry rules).
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string trim(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r");
  return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace

fs::path autostart_entry_path() {
  fs::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && fs::path(config).is_absolute()) {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".config";
  } else {
    return {};
  }
  return base / "autostart" / (std::string(kIdentity.identifier) + ".desktop");
}

std::string desktop_exec_argument(std::string_view program) {
  std::string quoted;
  const bool needs_quotes = program.find_first_of(kReserved) != std::string_view::npos;
  if (needs_quotes) quoted += '"';
  for (char c : program) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';  // a literal percent sign is written twice
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  // The value is a desktop entry string as well: its backslashes are escaped once more.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string autostart_entry_text(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Nuvolet\n"
         "Comment=Desktop companion, started at login\n"
         "Exec=" + desktop_exec_argument(program) + "\n"
         "Icon=" + std::string(kIdentity.identifier) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

AutostartResult read_autostart() {
  const fs::path path = autostart_entry_path();
  if (path.empty()) return {false, false, "no home folder to keep the autostart entry in"};
  std::ifstream in(path);
  if (!in) return {true, false, {}};
  bool in_main_group = false, enabled = true;
  for (std::string line; std::getline(in, line);) {
    const std::string text = trim(line);
    if (text.starts_with("[")) {
      in_main_group = text == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(std::string_view(text).substr(0, eq));
    const std::string value = trim(std::string_view(text).substr(eq + 1));
    if (key == "Hidden" && value == "true") enabled = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
  }
  return {true, enabled, {}};
}

AutostartResult write_autostart(bool enabled, std::string_view program) {
  const fs::path path = autostart_entry_path();
  if (path.empty()) return {false, false, "no home folder to keep the autostart entry in"};
  std::error_code error;
  if (!enabled) {
    fs::remove(path, error);
    if (error) return {false, read_autostart().enabled, "cannot remove " + path.string() + ": " + error.message()};
    return {true, false, {}};
  }
  if (program.empty() || !fs::path(program).is_absolute()) {
    return {false, read_autostart().enabled, "the program's own path is unknown"};
  }
  fs::create_directories(path.parent_path(), error);
  if (error) return {false, false, "cannot create " + path.parent_path().string() + ": " + error.message()};
  if (std::string failure = common::write_file_atomically(path, autostart_entry_text(program)); !failure.empty()) {
    return {false, read_autostart().enabled, "cannot write " + path.string() + ": " + failure};
  }
  return {true, true, {}};
}

fs::path own_program_path() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self;
}

}  // namespace nuvolet
