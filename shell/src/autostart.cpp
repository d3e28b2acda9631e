/*
 * Keeps the login entry of the desktop session in step with a setting: it reports whether the
 * entry would start the program, writes it, or removes it. The file on disk is the only state, so
 * read_autostart judges it afresh on each call, and write_autostart asks it again after a failed
 * removal or write to report what really holds. The program to start comes from own_program_path,
 * which turns the running executable into a path that still names a file.
 */
#include "nuvolet/autostart.hpp"

#include <cstdlib>
#include <memory>

#include <glib.h>

#include "nuvolet/app_config.hpp"
#include "nuvolet/common/atomic_file.hpp"

namespace nuvolet {
namespace {

namespace fs = std::filesystem;

// Characters that make an Exec argument need quoting (freedesktop desktop entry rules).
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

}  // namespace

fs::path autostart_entry_path() {
  fs::path base;
  // A relative or empty XDG_CONFIG_HOME counts as unset, and HOME decides. With neither usable the
  // result is an empty path, which reading and writing both answer with a failure.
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
  // Quoting is decided for the whole argument: "/opt/my app/a$b" becomes "\"/opt/my app/a\$b\"",
  // while "/opt/100%/app" gets no quotes and becomes "/opt/100%%/app". GKeyFile later escapes the
  // backslashes added here once more, so they stand doubled in the file.
  const bool needs_quotes = program.find_first_of(kReserved) != std::string_view::npos;
  if (needs_quotes) quoted += '"';
  for (char c : program) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';  // a literal percent sign is written twice
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  return quoted;
}

std::string autostart_entry_text(std::string_view program) {
  // GKeyFile writes each value as a desktop entry string: backslashes, line feeds, tabs and a
  // leading space escaped.
  KeyFile entry(g_key_file_new());
  const std::string exec = desktop_exec_argument(program);
  const std::string icon(kIdentity.identifier);
  g_key_file_set_string(entry.get(), kGroup, "Type", "Application");
  g_key_file_set_string(entry.get(), kGroup, "Name", "Nuvolet");
  g_key_file_set_string(entry.get(), kGroup, "Comment", "Desktop companion, started at login");
  g_key_file_set_string(entry.get(), kGroup, "Exec", exec.c_str());
  g_key_file_set_string(entry.get(), kGroup, "Icon", icon.c_str());
  g_key_file_set_boolean(entry.get(), kGroup, "Terminal", FALSE);
  g_key_file_set_boolean(entry.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
  gsize length = 0;
  // The buffer belongs to the caller and is copied into the string before g_free releases it.
  gchar* data = g_key_file_to_data(entry.get(), &length, nullptr);
  std::string text(data, length);
  g_free(data);
  return text;
}

AutostartResult read_autostart() {
  const fs::path path = autostart_entry_path();
  if (path.empty()) return {false, false, "no home folder to keep the autostart entry in"};
  std::error_code missing;
  // An error while looking also gives false here, so an entry that cannot be reached reads as off
  // and not as a failure.
  if (!fs::exists(path, missing)) return {true, false, {}};
  KeyFile entry(g_key_file_new());
  // An entry the session cannot read is one it does not start.
  if (!g_key_file_load_from_file(entry.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) return {true, false, {}};
  // A key that is absent or not a boolean yields `otherwise`. An entry with neither key is
  // therefore on, and Hidden=true turns it off whatever the other key says.
  auto flag = [&](const char* key, bool otherwise) {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(entry.get(), kGroup, key, &error);
    if (error) {
      g_error_free(error);
      return otherwise;
    }
    return value != FALSE;
  };
  return {true, !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true), {}};
}

AutostartResult write_autostart(bool enabled, std::string_view program) {
  const fs::path path = autostart_entry_path();
  if (path.empty()) return {false, false, "no home folder to keep the autostart entry in"};
  std::error_code error;
  if (!enabled) {
    // Removing a file that is not there sets no error, so switching off twice succeeds.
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
    // The old entry may still be in place after a failed write, so the state is read back instead
    // of assumed.
    return {false, read_autostart().enabled, "cannot write " + path.string() + ": " + failure};
  }
  return {true, true, {}};
}

fs::path installed_program_path(const fs::path& link_target) {
  // After an upgrade replaced the running program, the link names the old file followed by
  // " (deleted)"; the program installed at the same place is the one to start.
  constexpr std::string_view kDeleted = " (deleted)";
  std::error_code error;
  if (!link_target.is_absolute()) return {};
  // Tested before the suffix is looked at, so a file whose real name ends in " (deleted)" is taken
  // as it stands. Otherwise "/opt/app (deleted)", 18 characters, loses the last 10 and "/opt/app"
  // is tried.
  if (fs::is_regular_file(link_target, error)) return link_target;
  const std::string text = link_target.string();
  if (text.ends_with(kDeleted)) {
    const fs::path installed = text.substr(0, text.size() - kDeleted.size());
    if (fs::is_regular_file(installed, error)) return installed;
  }
  return {};
}

fs::path own_program_path() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : installed_program_path(self);
}

}  // namespace nuvolet
