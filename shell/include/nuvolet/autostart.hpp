// The XDG autostart entry that starts the application at login:
// $XDG_CONFIG_HOME/autostart/com.nuvolet.desktop.desktop (XDG_CONFIG_HOME defaults to ~/.config).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nuvolet {

struct AutostartResult {
  bool ok = true;
  bool enabled = false;  // the truth of the entry after the call
  std::string error;
};

// The entry's path; empty when neither XDG_CONFIG_HOME (absolute) nor HOME is known.
std::filesystem::path autostart_entry_path();

// The entry's text for a program at `program` (an absolute path).
std::string autostart_entry_text(std::string_view program);

// The program as an argument of the Exec key: quoted and escaped when the path holds reserved
// characters, percent signs doubled (the entry's own string escapes are added when it is written).
std::string desktop_exec_argument(std::string_view program);

// Whether an entry exists that a session would start: it is there and not Hidden=true nor
// X-GNOME-Autostart-enabled=false.
AutostartResult read_autostart();

// Writes the entry for `program` (enabled) or removes it (disabled).
AutostartResult write_autostart(bool enabled, std::string_view program);

// The program to start for the running one whose /proc/self/exe link reads `link_target`: that
// file, or after an upgrade replaced it (the link then ends in " (deleted)") the program now
// installed at its place. Empty when neither exists.
std::filesystem::path installed_program_path(const std::filesystem::path& link_target);

// The running program's own installed path (see above), empty when it cannot be told.
std::filesystem::path own_program_path();

}  // namespace nuvolet
