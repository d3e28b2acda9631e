// The shell commands the document invokes by name with a JSON object of named arguments.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nuvolet/common/backend_token.hpp"
#include "nuvolet/local_backend.hpp"
#include "nuvolet/window_place.hpp"

namespace nuvolet {

// The answer to one command or bridge call: on success `value_json` is one compact JSON value
// ("null", "\"text\"", ...), on failure `error` is the text the document's call rejects with.
struct CommandOutcome {
  bool ok = true;
  std::string value_json = "null";
  std::string error;

  static CommandOutcome success(std::string value_json = "null") { return {true, std::move(value_json), {}}; }
  static CommandOutcome failure(std::string error) { return {false, {}, std::move(error)}; }
  // Success with a text value, JSON-encoded.
  static CommandOutcome text(std::string_view value);
};

// What the window commands need from the platform. Every call is made on the event-loop thread.
// A label without a window (destroyed by the user) must be ignored, as must a failing operation.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Make the window visible without changing its size or position (a minimized window stays
  // minimized), then give it the keyboard focus if it is visible, not minimized and not in front.
  virtual void show(std::string_view label) = 0;
  // Make the window invisible; the window and its document stay alive.
  virtual void hide(std::string_view label) = 0;
  // End the event loop; the process exits with this code.
  virtual void quit(int exit_code) = 0;

  // Where the character window is now, once the shell has placed it; stored into every saved
  // settings record, since the shell alone keeps that place.
  virtual std::optional<ScreenPoint> character_position() { return std::nullopt; }
  // The character window takes clicks only inside these rectangles (window coordinates, logical
  // pixels); an empty list gives the whole window back its clicks.
  virtual void set_character_input_shape(const std::vector<ScreenRect>& /*rects*/) {}
  // What became of the backend at start-up (an empty `url`: the configured one).
  virtual BackendStatus backend_status() { return {}; }
  // The backend's secret as the shell holds it (by default, the common rule read now).
  virtual common::BackendToken backend_secret();
  // The character window has drawn its character (or shows what stands in for it): the other
  // windows' documents, held back so they do not slow that first drawing, may load now.
  virtual void character_ready() {}
  // The character window goes back to its first-start place (the bottom-right corner of the
  // primary monitor's work area) at the size it has now; the place is kept like a drag's.
  virtual void reset_character_place() {}
  // Runs a read or write of a front-end file and calls `reply` with its outcome on the event-loop
  // thread. The job touches only the disk; the platform runs such jobs one after another on a
  // thread of their own (FileJobs), so a save's flushes never hold up the windows.
  virtual void run_file_job(std::function<CommandOutcome()> job,
                            std::function<void(const CommandOutcome&)> reply);
};

// Whether `name` is one of the commands.
bool is_command(std::string_view name);

// Runs one command to its end. `args` is the object of named arguments (keys a command does not
// take are ignored; a non-object counts as having no keys). Unknown names fail.
CommandOutcome run_command(std::string_view name, const nlohmann::json& args, WindowControl& windows);

// The same, answering through `reply`: the front-end file commands run as file jobs
// (WindowControl::run_file_job), every other command at once.
void run_command_async(std::string_view name, const nlohmann::json& args, WindowControl& windows,
                       std::function<void(const CommandOutcome&)> reply);

// The most rectangles set_character_input_shape takes (a coarse silhouette needs a few dozen).
inline constexpr std::size_t kMaxInputShapeRects = 256;

// The backend base URL: NUVOLET_BACKEND_URL exactly as set when it is valid UTF-8, else the default.
inline constexpr std::string_view kDefaultBackendBaseUrl = "http://127.0.0.1:8080";
std::string backend_base_url();

}  // namespace nuvolet
