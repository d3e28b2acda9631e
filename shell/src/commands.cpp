#include "nuvolet/commands.hpp"

#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "nuvolet/app_config.hpp"
#include "nuvolet/file_store.hpp"

namespace nuvolet {
namespace {

enum class Kind { show, hide, quit, backend_url, load, save };

struct Command {
  std::string_view name;
  Kind kind;
  std::string_view label;  // window commands
  FrontendFile file;       // file commands
};

constexpr std::array<Command, 16> kCommands{{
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
    {"load_frontend_config_file", Kind::load, {}, FrontendFile::config},
    {"save_frontend_config_file", Kind::save, {}, FrontendFile::config},
    {"load_frontend_memory_file", Kind::load, {}, FrontendFile::memory},
    {"save_frontend_memory_file", Kind::save, {}, FrontendFile::memory},
    {"load_frontend_history_file", Kind::load, {}, FrontendFile::history},
    {"save_frontend_history_file", Kind::save, {}, FrontendFile::history},
}};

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

}  // namespace

CommandOutcome CommandOutcome::text(std::string_view value) {
  // Replace, never throw: the texts we answer are checked UTF-8, the URL may not be.
  return success(nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

std::string backend_base_url() {
  const char* value = std::getenv("NUVOLET_BACKEND_URL");
  if (value == nullptr || !utf8_error(value).empty()) return std::string(kDefaultBackendBaseUrl);
  return value;
}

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
      return CommandOutcome::text(backend_base_url());
    case Kind::load:
      return from_store(load_frontend_file(command->file), true);
    case Kind::save: {
      const std::string prefix = "invalid argument `payload` of command " + std::string(name) + ": ";
      if (!args.is_object() || !args.contains("payload")) {
        return CommandOutcome::failure(prefix + "missing required key payload");
      }
      const nlohmann::json& payload = args.at("payload");
      if (!payload.is_string()) {
        return CommandOutcome::failure(prefix + "expected a string, found " + std::string(json_type_name(payload)));
      }
      return from_store(save_frontend_file(command->file, payload.get_ref<const std::string&>()), false);
    }
  }
  return CommandOutcome::failure("command " + std::string(name) + " not found");
}

}  // namespace nuvolet
