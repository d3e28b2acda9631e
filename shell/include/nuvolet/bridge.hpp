// The bridge between a window's document and the shell: message parsing, the permission set,
// dispatch to commands, window operations, events, dialogs and console lines.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nuvolet/commands.hpp"

namespace nuvolet {

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // shell-style, "*.zip"
};

struct OpenDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;            // empty: every file
  std::optional<std::string> folder_button;   // a button with this label answers the folder shown
};

enum class MessageKind { info, warning, error };

struct MessageBoxOptions {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::info;
};

enum class LogLevel { log, info, warn, error, debug };
std::string_view to_string(LogLevel level);

// What the platform does for the bridge. The bridge has checked the sender, the operation and the
// arguments before any of these is called. All calls are made on the event-loop thread.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;

  // A granted window operation (see window_operation_allowed) on the window `target_label`.
  // `args` is an object whose members the bridge has checked: setSize {width, height} (positive
  // numbers, logical pixels), setPosition {x, y} and monitorFromPoint {x, y} (numbers); every other
  // operation gets an empty object. Answers the operation's JSON value; an absent window answers an
  // error. `target_label` is always one of the four labels.
  virtual CommandOutcome window_operation(std::string_view target_label, std::string_view op,
                                          const nlohmann::json& args) = 0;

  // Delivers an event to one window, or to every window (the sender too) when `target_label` is
  // nullopt, by evaluating event_delivery_script(...) in its top frame. A destroyed target is skipped.
  virtual void emit(std::optional<std::string_view> target_label, std::string_view event,
                    std::string_view payload_json, std::string_view source_label) = 0;

  // Shows the native file-or-folder chooser for the window `label` and calls `reply` exactly once,
  // later, with a path text, a list of path texts (multiple), or null when cancelled.
  virtual void open_dialog(std::string_view label, const OpenDialogOptions& options,
                           std::function<void(CommandOutcome)> reply) = 0;

  // Shows a native message box without waiting for it to close.
  virtual void message_box(std::string_view label, const MessageBoxOptions& options) = 0;

  // A console line of the document in window `label`; write format_console_line(...) to stderr.
  virtual void log(std::string_view label, LogLevel level, std::string_view text) = 0;

  // The document in window `label` has started and listens for events (message {"type":
  // "started"}): events held for it may be delivered now.
  virtual void document_started(std::string_view /*label*/) {}
};

// Handles one message posted by the document in window `sender_label` whose page is `sender_uri`.
// `reply` is called exactly once with {"ok":true,"value":...} or {"ok":false,"error":"..."};
// immediately, except for an open dialog, which answers when the user has chosen, and the
// front-end file commands, which answer once their file job has run.
// Messages from a label outside the four windows, or from a page not served from the document
// origin, are refused and change nothing.
void handle_bridge_message(std::string_view sender_label, std::string_view sender_uri,
                           std::string_view message_json, BridgeHost& host, WindowControl& windows,
                           std::function<void(std::string reply_json)> reply);

// The reply texts.
std::string reply_json(const CommandOutcome& outcome);

// Whether a page at this URI is the document from the built-in asset table.
bool is_document_uri(std::string_view uri);

// The window operations of the permission set. The platform answers each of them (a switch over
// this enum, so none can be granted and then refused).
enum class WindowOp {
  show, setFocus, setSize, setPosition, startDragging, toggleMaximize,
  listWindows, scaleFactor, innerPosition, outerPosition, innerSize, outerSize,
  isFullscreen, isMinimized, isMaximized, isFocused, isDecorated, isResizable, isMaximizable, isMinimizable,
  isClosable, isVisible, isEnabled, isAlwaysOnTop, title, theme,
  currentMonitor, primaryMonitor, availableMonitors, monitorFromPoint, cursorPosition,
  listWebviews, webviewPosition, webviewSize,
};

// The bounds of the numbers a window operation takes (logical pixels): a window's side (X11's
// largest), and a place on the screens, far beyond any monitor yet safe as whole pixels.
inline constexpr double kMaxWindowSide = 32767;
inline constexpr double kMaxScreenCoordinate = 1 << 24;

// The operation of a granted name; nullopt for every name outside the permission set.
std::optional<WindowOp> window_op_of(std::string_view op);

// Whether a window operation is in the permission set.
bool window_operation_allowed(std::string_view op);

// Every window operation of the permission set, the ones BridgeHost::window_operation answers.
std::span<const std::string_view> granted_window_operations();

// The refusal text for an operation outside the permission set (group: "window", "dialog", ...).
std::string refusal_text(std::string_view group, std::string_view op);

// The script that delivers an event in a window's top frame.
std::string event_delivery_script(std::string_view event, std::string_view payload_json,
                                  std::string_view source_label);

// The one user script injected at document start: tells the document its window's label.
std::string label_injection_script(std::string_view label);

// "[label] level: text"
std::string format_console_line(std::string_view label, LogLevel level, std::string_view text);

}  // namespace nuvolet
