/*
 * Answers the JSON messages that a page sends to the shell. handle_bridge_message checks the
 * sending window and its document, parses the text, and picks a handler by the message's "type";
 * the handler checks the arguments and calls the BridgeHost or, for "invoke", the command table.
 * Results travel as a CommandOutcome, which reply_json turns into the text given to `reply`,
 * either before the call returns or later for an open dialog or a file command. The script
 * builders serve the other direction, from shell to page. Nothing is kept between messages, so a
 * handler sees only its message and the sender's label.
 */
#include "nuvolet/bridge.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <tuple>
#include <variant>
#include <utility>

#include "nuvolet/app_config.hpp"

namespace nuvolet {
namespace {

using json = nlohmann::json;

// The window operations of the permission set, each with the one name the platform answers it
// by; everything else (hide, close, destroy, ...) is refused.
constexpr std::array<std::pair<std::string_view, WindowOp>, 34> kWindowOps{{
    // actions
    {"show", WindowOp::show}, {"setFocus", WindowOp::setFocus}, {"setSize", WindowOp::setSize},
    {"setPosition", WindowOp::setPosition}, {"startDragging", WindowOp::startDragging},
    {"toggleMaximize", WindowOp::toggleMaximize},
    // window queries
    {"listWindows", WindowOp::listWindows}, {"scaleFactor", WindowOp::scaleFactor},
    {"innerPosition", WindowOp::innerPosition}, {"outerPosition", WindowOp::outerPosition},
    {"innerSize", WindowOp::innerSize}, {"outerSize", WindowOp::outerSize},
    {"isFullscreen", WindowOp::isFullscreen}, {"isMinimized", WindowOp::isMinimized},
    {"isMaximized", WindowOp::isMaximized}, {"isFocused", WindowOp::isFocused},
    {"isDecorated", WindowOp::isDecorated}, {"isResizable", WindowOp::isResizable},
    {"isMaximizable", WindowOp::isMaximizable}, {"isMinimizable", WindowOp::isMinimizable},
    {"isClosable", WindowOp::isClosable}, {"isVisible", WindowOp::isVisible}, {"isEnabled", WindowOp::isEnabled},
    {"isAlwaysOnTop", WindowOp::isAlwaysOnTop}, {"title", WindowOp::title}, {"theme", WindowOp::theme},
    {"currentMonitor", WindowOp::currentMonitor}, {"primaryMonitor", WindowOp::primaryMonitor},
    {"availableMonitors", WindowOp::availableMonitors}, {"monitorFromPoint", WindowOp::monitorFromPoint},
    {"cursorPosition", WindowOp::cursorPosition},
    // web view queries (each window has one web view, under the window's label)
    {"listWebviews", WindowOp::listWebviews}, {"webviewPosition", WindowOp::webviewPosition},
    {"webviewSize", WindowOp::webviewSize},
}};

// Derives the list of names from kWindowOps at compile time, so the names handed out and the
// operations accepted cannot drift apart. A new operation is added to that table only.
constexpr std::array<std::string_view, kWindowOps.size()> granted_names() {
  std::array<std::string_view, kWindowOps.size()> names{};
  for (std::size_t i = 0; i < kWindowOps.size(); ++i) names[i] = kWindowOps[i].first;
  return names;
}
constexpr auto kGrantedWindowOps = granted_names();

// Gives a quoted and escaped JSON string, which also serves as a JavaScript literal in the scripts
// below. Bytes that are not UTF-8 are replaced, because dump would otherwise throw, and some
// callers run outside the try block of handle_bridge_message.
std::string json_text(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// "setPosition" -> "set-position"
std::string kebab(std::string_view op) {
  std::string out;
  for (char c : op) {
    if (c >= 'A' && c <= 'Z') {
      // The test keeps a leading capital from producing a leading dash: "Show" gives "show",
      // "setFocus" gives "set-focus".
      if (!out.empty()) out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

CommandOutcome argument_error(std::string_view what, std::string_view name, std::string_view expected) {
  return CommandOutcome::failure("invalid argument `" + std::string(name) + "` of " + std::string(what) +
                                 ": expected " + std::string(expected));
}

bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Reads a member that must be a number no further from 0 than `limit`; writes it to `out`.
std::optional<CommandOutcome> take_number(const json& args, std::string_view what, const char* name, json& out,
                                          bool positive, double limit) {
  // The order matters: `at` and `get` would throw on a missing member or one of another type, so
  // presence and type are settled first. With `positive` set, 0 and -5 are refused; without it,
  // both pass if the limit allows. A value equal to the limit is accepted.
  if (!args.is_object() || !args.contains(name) || !finite_number(args.at(name)) ||
      (positive && args.at(name).get<double>() <= 0) || std::abs(args.at(name).get<double>()) > limit) {
    const std::string bound = std::to_string(static_cast<long long>(limit));
    return argument_error(what, name, positive ? "a positive number up to " + bound : "a number from -" + bound + " to " + bound);
  }
  out[name] = args.at(name);
  return std::nullopt;
}

// Returns an error only for a member that is present, not null and of the wrong type. Absent and
// null both pass, so callers must still test the type before they read the value. `is` is one of
// the json type tests, such as &json::is_string.
std::optional<CommandOutcome> take_optional(const json& args, std::string_view what, const char* name,
                                            bool (json::*is)() const noexcept, std::string_view expected) {
  if (args.is_object() && args.contains(name) && !args.at(name).is_null() && !(args.at(name).*is)()) {
    return argument_error(what, name, expected);
  }
  return std::nullopt;
}

// Checks and copies the arguments a window operation takes.
std::variant<json, CommandOutcome> window_args(std::string_view op, const json& args) {
  // Only members that passed a check are copied, so the host sees no extra members the page added.
  // Operations without arguments get an empty object, whatever was sent.
  json out = json::object();
  const std::string what = "window " + std::string(op);
  std::optional<CommandOutcome> err;
  if (op == "setSize") {
    // The second number is read only if the first was accepted; otherwise its error would be
    // overwritten.
    if (!(err = take_number(args, what, "width", out, true, kMaxWindowSide)))
      err = take_number(args, what, "height", out, true, kMaxWindowSide);
  } else if (op == "setPosition" || op == "monitorFromPoint") {
    if (!(err = take_number(args, what, "x", out, false, kMaxScreenCoordinate)))
      err = take_number(args, what, "y", out, false, kMaxScreenCoordinate);
  }
  if (err) return *err;
  return out;
}

bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// The pointer leads into `message` and is valid only as long as that object lives unchanged. A
// member that holds JSON null gives a pointer to that null, not nullptr, which is why callers test
// for both.
const json* member(const json& message, const char* name) {
  auto it = message.find(name);
  return it == message.end() ? nullptr : &*it;
}

CommandOutcome handle_window(std::string_view sender_label, const json& message, BridgeHost& host) {
  const json* op = member(message, "op");
  if (op == nullptr || !op->is_string()) return argument_error("window message", "op", "a string");
  const std::string& op_name = op->get_ref<const std::string&>();

  // A message without a label, or with null, means the sender's own window. Another window of the
  // application may be named instead.
  std::string target(sender_label);
  if (const json* label = member(message, "label"); label != nullptr && !label->is_null()) {
    if (!label->is_string()) return argument_error("window message", "label", "a string");
    target = label->get<std::string>();
  }
  // The operation is judged before the target, so a refused operation gets the permission text
  // even when the label is wrong too.
  if (!window_operation_allowed(op_name)) return CommandOutcome::failure(refusal_text("window", op_name));
  if (!is_window_label(target)) {
    return CommandOutcome::failure("window " + json_text(target) + " is not one of this application's windows");
  }
  // Static, so the reference chosen below can bind to it without copying the page's arguments.
  static const json kNoArgs = json::object();
  const json* args = member(message, "args");
  auto checked = window_args(op_name, args != nullptr ? *args : kNoArgs);
  // A CommandOutcome in the variant means the arguments were refused, and the host is not called.
  if (auto* refused = std::get_if<CommandOutcome>(&checked)) return *refused;
  return host.window_operation(target, op_name, std::get<json>(checked));
}

CommandOutcome handle_emit(std::string_view sender_label, const json& message, BridgeHost& host) {
  const json* event = member(message, "event");
  if (event == nullptr || !event->is_string() || !valid_event_name(event->get_ref<const std::string&>())) {
    return argument_error("emit", "event", "a non-empty name of letters, digits, '-', '/', ':' and '_'");
  }
  // No value stands for a null or missing target, and the host receives it as nullopt; only a
  // string is compared with the window labels.
  std::optional<std::string> target;
  if (const json* t = member(message, "target"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return argument_error("emit", "target", "a window label or null");
    if (!is_window_label(t->get_ref<const std::string&>())) {
      return CommandOutcome::failure("window " + t->dump() + " is not one of this application's windows");
    }
    target = t->get<std::string>();
  }
  const json* payload = member(message, "payload");
  // A missing payload is passed on as JSON null. A present one is written out again from the
  // parsed value, so the text is one complete JSON value, as event_delivery_script needs.
  const std::string payload_json =
      payload != nullptr ? payload->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
  // The views point to `target`, `message` and `payload_json`, all gone once the message is
  // handled. A host that delivers the event later has to keep copies.
  host.emit(target ? std::optional<std::string_view>(*target) : std::nullopt, event->get_ref<const std::string&>(),
            payload_json, sender_label);
  return CommandOutcome::success();
}

std::optional<std::string> optional_text(const json& args, const char* name) {
  if (args.is_object() && args.contains(name) && args.at(name).is_string()) return args.at(name).get<std::string>();
  return std::nullopt;
}

// Answers now, or returns nullopt when `reply` will be called later.
std::optional<CommandOutcome> handle_dialog(std::string_view sender_label, const json& message, BridgeHost& host,
                                            const std::function<void(std::string)>& reply) {
  const json* op = member(message, "op");
  if (op == nullptr || !op->is_string()) return argument_error("dialog message", "op", "a string");
  const std::string& op_name = op->get_ref<const std::string&>();
  static const json kNoArgs = json::object();
  const json* given = member(message, "args");
  // Arguments that are missing or null become an empty object, so the reads below need no further
  // test of the container. Another type also falls back here, but is refused on the next line.
  const json& args = given != nullptr && given->is_object() ? *given : kNoArgs;
  if (given != nullptr && !given->is_null() && !given->is_object()) return argument_error("dialog " + op_name, "args", "an object");

  if (op_name == "open") {
    // The types of all optional members are checked before any option is filled in, and the first
    // wrong one ends the call without a dialog.
    for (auto [name, is, expected] : {std::tuple{"directory", &json::is_boolean, "a boolean"},
                                      std::tuple{"multiple", &json::is_boolean, "a boolean"},
                                      std::tuple{"title", &json::is_string, "a string"},
                                      std::tuple{"defaultPath", &json::is_string, "a string"},
                                      std::tuple{"folderButton", &json::is_string, "a string"},
                                      std::tuple{"filters", &json::is_array, "a list of {name, patterns}"}}) {
      if (auto err = take_optional(args, "dialog open", name, is, expected)) return *err;
    }
    OpenDialogOptions options;
    // The type is tested again because null passed the loop above: value("directory", false)
    // throws on a null member, and the && keeps it from being reached. Null therefore means false,
    // like a missing member.
    options.directory = args.value("directory", json(false)).is_boolean() && args.value("directory", false);
    options.multiple = args.value("multiple", json(false)).is_boolean() && args.value("multiple", false);
    options.title = optional_text(args, "title");
    options.default_path = optional_text(args, "defaultPath");
    options.folder_button = optional_text(args, "folderButton");
    if (const json* filters = member(args, "filters"); filters != nullptr && filters->is_array()) {
      for (const json& f : *filters) {
        const json* name = f.is_object() ? member(f, "name") : nullptr;
        const json* patterns = f.is_object() ? member(f, "patterns") : nullptr;
        // One malformed filter or pattern refuses the whole request, so no dialog opens with part
        // of its filters. An empty pattern list is let through.
        if (name == nullptr || !name->is_string() || patterns == nullptr || !patterns->is_array())
          return argument_error("dialog open", "filters", "a list of {name, patterns}");
        FileFilter filter{name->get<std::string>(), {}};
        for (const json& p : *patterns) {
          if (!p.is_string()) return argument_error("dialog open", "filters", "a list of {name, patterns}");
          filter.patterns.push_back(p.get<std::string>());
        }
        options.filters.push_back(std::move(filter));
      }
    }
    // The callback holds its own copy of `reply`, since the choice may be made after this function
    // and its caller have returned. `options` is a local passed by reference, so a host that needs
    // it after open_dialog returns must copy it. The nullopt that follows tells the caller not to
    // answer as well.
    host.open_dialog(sender_label, options, [reply](CommandOutcome outcome) { reply(reply_json(outcome)); });
    return std::nullopt;
  }
  if (op_name == "message") {
    MessageBoxOptions options;
    // A message that is not a string is shown as its JSON text, so the number 42 appears as "42".
    // Null or absent leaves the field as MessageBoxOptions sets it.
    if (const json* m = args.is_object() ? member(args, "message") : nullptr; m != nullptr && !m->is_null()) {
      options.message = m->is_string() ? m->get<std::string>() : m->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (auto err = take_optional(args, "dialog message", "title", &json::is_string, "a string")) return *err;
    options.title = optional_text(args, "title");
    // Absent, null or non-string kinds all count as "info"; only a string outside the three names
    // is refused.
    const std::string kind = optional_text(args, "kind").value_or("info");
    if (kind == "info") {
      options.kind = MessageKind::info;
    } else if (kind == "warning") {
      options.kind = MessageKind::warning;
    } else if (kind == "error") {
      options.kind = MessageKind::error;
    } else {
      return argument_error("dialog message", "kind", "\"info\", \"warning\" or \"error\"");
    }
    host.message_box(sender_label, options);
    return CommandOutcome::success();
  }
  return CommandOutcome::failure(refusal_text("dialog", op_name));
}

CommandOutcome handle_log(std::string_view sender_label, const json& message, BridgeHost& host) {
  static constexpr std::array<std::pair<std::string_view, LogLevel>, 5> kLevels{{
      {"log", LogLevel::log}, {"info", LogLevel::info}, {"warn", LogLevel::warn},
      {"error", LogLevel::error}, {"debug", LogLevel::debug}}};
  const json* level = member(message, "level");
  // A missing or non-string level takes the same value as an unknown name, the end of the table,
  // so a single test below covers all three.
  const auto found = level != nullptr && level->is_string()
                         ? std::find_if(kLevels.begin(), kLevels.end(),
                                        [&](const auto& l) { return l.first == level->get_ref<const std::string&>(); })
                         : kLevels.end();
  if (found == kLevels.end()) return argument_error("log", "level", "\"log\", \"info\", \"warn\", \"error\" or \"debug\"");
  const json* text = member(message, "text");
  if (text == nullptr || !text->is_string()) return argument_error("log", "text", "a string");
  host.log(sender_label, found->second, text->get_ref<const std::string&>());
  return CommandOutcome::success();
}

}  // namespace

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::log: return "log";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
    case LogLevel::debug: return "debug";
  }
  // Reached only by a value that is none of the enumerators, for instance one made by a cast.
  return "log";
}

bool is_document_uri(std::string_view uri) {
  // The slash belongs to the comparison. Without it, an address whose host or port merely begins
  // with the same characters as the origin would match as well.
  const std::string prefix = std::string(kDocumentOrigin) + "/";
  return uri.starts_with(prefix);
}

std::optional<WindowOp> window_op_of(std::string_view op) {
  for (const auto& [name, value] : kWindowOps)
    if (name == op) return value;
  return std::nullopt;
}

// The table is the whole permission list: an operation is allowed exactly when it has an entry
// there.
bool window_operation_allowed(std::string_view op) { return window_op_of(op).has_value(); }

std::span<const std::string_view> granted_window_operations() { return kGrantedWindowOps; }

// For "window" and "setTitle" the text ends in "window:allow-set-title". The group is used as
// given, and only the operation is rewritten.
std::string refusal_text(std::string_view group, std::string_view op) {
  return std::string(group) + "." + std::string(op) + " not allowed. Permissions associated with this command: " +
         std::string(group) + ":allow-" + kebab(op);
}

// value_json goes in unquoted and must already be JSON, while the error is plain text and gets
// escaped here. A success without a value answers null: {"ok":true,"value":null}.
std::string reply_json(const CommandOutcome& outcome) {
  if (outcome.ok) return "{\"ok\":true,\"value\":" + (outcome.value_json.empty() ? std::string("null") : outcome.value_json) + "}";
  return "{\"ok\":false,\"error\":" + json_text(outcome.error) + "}";
}

// payload_json is placed in the script as it is, so the caller must pass complete JSON; a broken
// text would make the whole script fail to parse. Event and label are plain text and are quoted
// here. The `?.` makes the script do nothing in a page that has not defined the receiving function
// yet.
std::string event_delivery_script(std::string_view event, std::string_view payload_json, std::string_view source_label) {
  return "window.__nuvoletShellEvent?.({\"event\":" + json_text(event) + ",\"payload\":" + std::string(payload_json) +
         ",\"source\":" + json_text(source_label) + "});";
}

std::string label_injection_script(std::string_view label) {
  return "window.__NUVOLET_LABEL__ = " + json_text(label) + ";";
}

std::string format_console_line(std::string_view label, LogLevel level, std::string_view text) {
  return "[" + std::string(label) + "] " + std::string(to_string(level)) + ": " + std::string(text);
}

void handle_bridge_message(std::string_view sender_label, std::string_view sender_uri, std::string_view message_json,
                           BridgeHost& host, WindowControl& windows, std::function<void(std::string)> reply) {
  // Holds `reply` by reference and is good only for answers given during this call. Paths that may
  // answer later capture a copy of `reply` instead.
  auto answer = [&](const CommandOutcome& outcome) { reply(reply_json(outcome)); };

  // Window and document are checked before the text is parsed, so a message from elsewhere gets a
  // refusal and has no other effect.
  if (!is_window_label(sender_label)) {
    return answer(CommandOutcome::failure("the shell bridge is not available to window " + json_text(sender_label)));
  }
  if (!is_document_uri(sender_uri)) {
    return answer(CommandOutcome::failure("the shell bridge answers only documents from " + std::string(kDocumentOrigin)));
  }

  // With exceptions turned off, bad JSON comes back as a discarded value. That matters because
  // this line stands outside the try block. A valid text that is not an object, such as [1], is
  // refused too, since `member` looks up keys.
  const json message = json::parse(message_json, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return answer(CommandOutcome::failure("malformed shell bridge message: expected a JSON object"));
  }
  const json* type = member(message, "type");
  if (type == nullptr || !type->is_string()) return answer(argument_error("shell bridge message", "type", "a string"));
  // The reference points into `message`, which lives to the end of the function, so the last line
  // can still name the kind.
  const std::string& kind = type->get_ref<const std::string&>();

  try {
    if (kind == "invoke") {
      const json* cmd = member(message, "cmd");
      if (cmd == nullptr || !cmd->is_string()) return answer(argument_error("invoke message", "cmd", "a string"));
      // The command receives `args` by reference into `message`, which ends with this call; work
      // that runs later must have taken its copies by then.
      static const json kNoArgs = json::object();
      const json* args = member(message, "args");
      // The front-end file commands answer once their job has run (see run_command_async).
      run_command_async(cmd->get_ref<const std::string&>(), args != nullptr ? *args : kNoArgs, windows,
                        [reply](const CommandOutcome& outcome) { reply(reply_json(outcome)); });
      return;
    }
    if (kind == "window") return answer(handle_window(sender_label, message, host));
    if (kind == "emit") return answer(handle_emit(sender_label, message, host));
    if (kind == "log") return answer(handle_log(sender_label, message, host));
    if (kind == "started") {
      host.document_started(sender_label);
      return answer(CommandOutcome::success());
    }
    if (kind == "dialog") {
      // A value is an answer to give now. Without one, the dialog is open and its callback will
      // reply, so answering here would give the page two replies.
      if (auto now = handle_dialog(sender_label, message, host, reply)) answer(*now);
      return;
    }
  } catch (const std::exception& e) {
    // An exception from the host or a command becomes an ordinary failure, so the page gets an
    // answer instead of waiting and the exception does not reach the caller.
    return answer(CommandOutcome::failure(std::string("shell bridge failure: ") + e.what()));
  }
  answer(CommandOutcome::failure("unknown shell bridge message type " + json_text(kind)));
}

}  // namespace nuvolet
