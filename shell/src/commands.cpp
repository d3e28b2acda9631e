/*
 * Runs the commands a page can invoke by name. A table maps each name to a kind and its fixed
 * data, and run_command carries out the kind through WindowControl, the autostart functions or the
 * file store. Loads and saves are split in two: file_job checks the arguments and reads what it
 * needs from the windows, then returns a job that works on the disk alone. run_command runs that
 * job at once, while run_command_async hands it to WindowControl::run_file_job, so both share the
 * same checks and answers.
 */
#include "nuvolet/commands.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include <nlohmann/json.hpp>

#include "nuvolet/app_config.hpp"
#include "nuvolet/autostart.hpp"
#include "nuvolet/common/backend_token.hpp"
#include "nuvolet/file_store.hpp"
#include "nuvolet/start_secrets.hpp"

namespace nuvolet {
namespace {

enum class Kind {
  show, hide, quit, backend_url, backend_token, load, save, autostart_get, autostart_set, input_shape, backend_status,
  character_ready, character_place_reset
};

// `kind` decides which of the other fields counts: `label` for show and hide, `file` for load and
// save. Elsewhere they are only value-initialised and must not be read.
struct Command {
  std::string_view name;
  Kind kind;
  std::string_view label;  // window commands
  FrontendFile file;       // file commands
};

// The stated size must equal the number of entries. A larger one would add blank entries, and
// find_command would then match an empty name and treat it as a show command with no label.
constexpr std::array<Command, 23> kCommands{{
    {"show_main_window", Kind::show, "main", {}},
    {"hide_main_window", Kind::hide, "main", {}},
    {"show_chat_window", Kind::show, "chat", {}},
    {"hide_chat_window", Kind::hide, "chat", {}},
    {"show_settings_window", Kind::show, "settings", {}},
    {"hide_settings_window", Kind::hide, "settings", {}},
    {"show_model_window", Kind::show, "model", {}},
    {"hide_model_window", Kind::hide, "model", {}},
    {"quit_app", Kind::quit, {}, {}},
    {"get_backend_base_url", Kind::backend_url, {}, {}},
    {"get_backend_token", Kind::backend_token, {}, {}},
    {"load_frontend_config_file", Kind::load, {}, FrontendFile::config},
    {"save_frontend_config_file", Kind::save, {}, FrontendFile::config},
    {"load_frontend_memory_file", Kind::load, {}, FrontendFile::memory},
    {"save_frontend_memory_file", Kind::save, {}, FrontendFile::memory},
    {"load_frontend_history_file", Kind::load, {}, FrontendFile::history},
    {"save_frontend_history_file", Kind::save, {}, FrontendFile::history},
    {"get_autostart_enabled", Kind::autostart_get, {}, {}},
    {"set_autostart_enabled", Kind::autostart_set, {}, {}},
    {"set_character_input_shape", Kind::input_shape, {}, {}},
    {"get_backend_status", Kind::backend_status, {}, {}},
    {"character_ready", Kind::character_ready, {}, {}},
    {"reset_character_place", Kind::character_place_reset, {}, {}},
}};

// Pointers to table entries stay valid for the whole run, so callers may keep them.
const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string_view json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "a value of another kind";
  }
}

CommandOutcome from_store(StoreResult r, bool answer_text) {
  if (!r.ok) return CommandOutcome::failure(std::move(r.error));
  return answer_text ? CommandOutcome::text(r.text) : CommandOutcome::success();
}

std::string argument_prefix(std::string_view argument, std::string_view command) {
  return "invalid argument `" + std::string(argument) + "` of command " + std::string(command) + ": ";
}

CommandOutcome from_autostart(const AutostartResult& r) {
  if (!r.ok) return CommandOutcome::failure(r.error);
  return CommandOutcome::success(r.enabled ? "true" : "false");
}

// {"rects": [{"x","y","width","height"}, ...]} in window coordinates; sizes may be 0 (the entry is
// dropped), never negative.
CommandOutcome set_input_shape(std::string_view name, const nlohmann::json& args, WindowControl& windows) {
  const std::string prefix = argument_prefix("rects", name);
  if (!args.is_object() || !args.contains("rects")) return CommandOutcome::failure(prefix + "missing required key rects");
  const nlohmann::json& list = args.at("rects");
  if (!list.is_array()) return CommandOutcome::failure(prefix + "expected a list, found " + std::string(json_type_name(list)));
  // The count is checked before any rectangle is read, which bounds the work one message can
  // cause.
  if (list.size() > kMaxInputShapeRects) {
    return CommandOutcome::failure(prefix + "at most " + std::to_string(kMaxInputShapeRects) + " rectangles");
  }
  std::vector<ScreenRect> rects;
  for (const auto& item : list) {
    double v[4] = {0, 0, 0, 0};
    int i = 0;
    for (const char* key : {"x", "y", "width", "height"}) {
      const auto it = item.is_object() ? item.find(key) : item.end();
      // Presence and type come first, since `get` would throw on another type. The bound of 1e6
      // keeps the edges computed below, at most 2e6, well inside an int. Positions may be
      // negative; from index 2 on the values are sizes and may not. One bad rectangle refuses the
      // whole list.
      if (it == item.end() || !it->is_number() || !std::isfinite(it->get<double>()) ||
          std::abs(it->get<double>()) > 1e6 || (i >= 2 && it->get<double>() < 0)) {
        return CommandOutcome::failure(prefix + "expected rectangles of numbers {x, y, width, height} with sizes of 0 or more");
      }
      v[i++] = it->get<double>();
    }
    // Whole pixels that cover the rectangle.
    const int x0 = static_cast<int>(std::floor(v[0])), y0 = static_cast<int>(std::floor(v[1]));
    // The far edge is rounded from the unrounded sum, not from the size alone. With x 0.5 and
    // width 10, x0 is 0 and x1 is ceil(10.5) = 11, so the width is 11; rounding the width by
    // itself would give 10 and miss the last half pixel.
    const int x1 = static_cast<int>(std::ceil(v[0] + v[2])), y1 = static_cast<int>(std::ceil(v[1] + v[3]));
    if (v[2] > 0 && v[3] > 0) rects.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  // Reached only when the full list was accepted, so a refused call leaves the earlier shape
  // alone. An empty list, or one of zero-sized entries only, is passed on as no rectangles.
  windows.set_character_input_shape(rects);
  return CommandOutcome::success();
}

using FileJob = std::function<CommandOutcome()>;

// A load or a save as a job that touches only the disk, so it may run on another thread; an outcome
// at once when the arguments are wrong. What needs the windows (the character's place) is read here.
std::variant<CommandOutcome, FileJob> file_job(const Command& command, std::string_view name, const nlohmann::json& args,
                                               WindowControl& windows) {
  const FrontendFile file = command.file;
  // Captures the enumerator by value, because the job may run after `command` and the arguments
  // are out of reach.
  if (command.kind == Kind::load) return FileJob([file] { return from_store(load_frontend_file(file), true); });
  const std::string prefix = argument_prefix("payload", name);
  if (!args.is_object() || !args.contains("payload")) {
    return CommandOutcome::failure(prefix + "missing required key payload");
  }
  const nlohmann::json& payload = args.at("payload");
  // The payload is the file's text inside a JSON string; an object sent directly is refused.
  if (!payload.is_string()) {
    return CommandOutcome::failure(prefix + "expected a string, found " + std::string(json_type_name(payload)));
  }
  std::string text = payload.get<std::string>();
  // The shell keeps the character window's place; a record saved by a window carries it.
  if (file == FrontendFile::config) {
    // Asked here, on the caller's thread, and not inside the job. The position is merged only into
    // text that parses; text with a syntax error goes unchanged to save_frontend_file, whose
    // result decides the answer.
    if (const auto place = windows.character_position(); place && json_syntax_error(text).empty()) {
      text = with_stored_position(text, *place);
    }
  }
  // Answers the text as stored, so the windows can pass it on without reading the file again.
  return FileJob([file, text = std::move(text)] {
    StoreResult saved = save_frontend_file(file, text);
    return saved.ok ? CommandOutcome::text(text) : CommandOutcome::failure(std::move(saved.error));
  });
}

// Turns an exception into a failed outcome. A job may run on another thread, where an uncaught
// exception would end the process and the page would get no answer.
CommandOutcome run_guarded(const FileJob& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return CommandOutcome::failure(std::string("shell bridge failure: ") + e.what());
  }
}

}  // namespace

common::BackendToken WindowControl::backend_secret() { return common::load_backend_token(); }

// Runs the job on the calling thread and replies before it returns.
void WindowControl::run_file_job(std::function<CommandOutcome()> job, std::function<void(const CommandOutcome&)> reply) {
  reply(job());
}

CommandOutcome CommandOutcome::text(std::string_view value) {
  // Replace, never throw: the texts we answer are checked UTF-8, the URL may not be.
  return success(nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

std::string backend_base_url() {
  const char* value = std::getenv("NUVOLET_BACKEND_URL");
  // An address that is not valid UTF-8 is treated like an unset one, and the default is used.
  if (value == nullptr || !utf8_error(value).empty()) return std::string(kDefaultBackendBaseUrl);
  return value;
}

namespace {

// The backend as the shell knows it now; its address is the configured one until decided.
BackendStatus backend_address(WindowControl& windows) {
  // Works on a copy, so filling in the address does not change what the windows hold.
  BackendStatus status = windows.backend_status();
  if (status.url.empty()) status.url = backend_base_url();
  return status;
}

}  // namespace

CommandOutcome run_command(std::string_view name, const nlohmann::json& args, WindowControl& windows) {
  const Command* command = find_command(name);
  if (command == nullptr) return CommandOutcome::failure("command " + std::string(name) + " not found");

  switch (command->kind) {
    case Kind::show:
      windows.show(command->label);
      return CommandOutcome::success();
    case Kind::hide:
      windows.hide(command->label);
      return CommandOutcome::success();
    case Kind::quit:
      windows.quit(kExitQuit);
      return CommandOutcome::success();
    case Kind::backend_url:
      return CommandOutcome::text(backend_address(windows).url);
    case Kind::backend_token: {
      // Only for a service that can be trusted with it (start_secrets.hpp); once handed out, the
      // address that get_backend_base_url answers no longer changes.
      const BackendStatus status = backend_address(windows);
      // The decision gets the same status that get_backend_base_url answers from, with the
      // fallback address filled in, so the secret is judged against the address the page would
      // use.
      const PageSecret secret = backend_secret_for_page(status, windows.backend_secret());
      if (!secret.ok) {
        // A refusal in the state "starting" is returned to the page but not logged; in other
        // states it also goes to stderr.
        if (status.state != "starting") std::fprintf(stderr, "nuvolet: the page is not given the secret: %s\n", secret.refusal.c_str());
        return CommandOutcome::failure(secret.refusal);
      }
      return CommandOutcome::text(secret.token);
    }
    case Kind::autostart_get:
      return from_autostart(read_autostart());
    case Kind::autostart_set: {
      if (!args.is_object() || !args.contains("enabled") || !args.at("enabled").is_boolean()) {
        return CommandOutcome::failure(argument_prefix("enabled", name) + "expected a boolean");
      }
      // own_program_path may be empty. write_autostart then refuses to switch on, but switching
      // off still works, since removing the entry does not look at the program.
      return from_autostart(write_autostart(args.at("enabled").get<bool>(), own_program_path().string()));
    }
    case Kind::input_shape:
      return set_input_shape(name, args, windows);
    case Kind::backend_status: {
      // Reports the status as the windows hold it, without the fallback of backend_address, so the
      // url can be empty while no address is decided.
      const BackendStatus status = windows.backend_status();
      return CommandOutcome::success(
          nlohmann::json{{"state", status.state}, {"message", status.message}, {"url", status.url}}.dump(
              -1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    case Kind::character_ready:
      windows.character_ready();
      return CommandOutcome::success();
    case Kind::character_place_reset:
      windows.reset_character_place();
      return CommandOutcome::success();
    case Kind::load:
    case Kind::save: {
      auto job = file_job(*command, name, args, windows);
      // An outcome in place of a job means the arguments were refused, and the disk has not been
      // touched.
      if (auto* now = std::get_if<CommandOutcome>(&job)) return *now;
      return run_guarded(std::get<FileJob>(job));
    }
  }
  return CommandOutcome::failure("command " + std::string(name) + " not found");
}

void run_command_async(std::string_view name, const nlohmann::json& args, WindowControl& windows,
                       std::function<void(const CommandOutcome&)> reply) {
  const Command* command = find_command(name);
  // All other commands, unknown names included, are carried out and answered before this function
  // returns. Only loads and saves can reply later.
  if (command == nullptr || (command->kind != Kind::load && command->kind != Kind::save)) {
    reply(run_command(name, args, windows));
    return;
  }
  auto job = file_job(*command, name, args, windows);
  if (auto* now = std::get_if<CommandOutcome>(&job)) {
    reply(*now);
    return;
  }
  // The guard is wrapped into the job itself, so it holds on whichever thread runs it. The lambda
  // owns the job and refers to neither `args` nor `command`, which lets the caller's message end
  // before the job runs.
  windows.run_file_job([job = std::get<FileJob>(std::move(job))] { return run_guarded(job); }, std::move(reply));
}

}  // namespace nuvolet
