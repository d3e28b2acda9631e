// Feeds arbitrary bytes to the bridge as a message from the character window, and to the file
// store's JSON and UTF-8 checks. Commands run against a private data folder; windows are fakes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "nuvolet/bridge.hpp"
#include "nuvolet/file_store.hpp"

namespace {

using namespace nuvolet;

struct Windows : WindowControl {
  void show(std::string_view) override {}
  void hide(std::string_view) override {}
  void quit(int) override {}
};

struct Host : BridgeHost {
  CommandOutcome window_operation(std::string_view, std::string_view, const nlohmann::json& args) override {
    return CommandOutcome::success(args.dump());
  }
  void emit(std::optional<std::string_view>, std::string_view, std::string_view payload, std::string_view) override {
    (void)nlohmann::json::parse(payload);  // the payload handed on must be JSON
  }
  void open_dialog(std::string_view, const OpenDialogOptions&, std::function<void(CommandOutcome)> reply) override {
    reply(CommandOutcome::success());
  }
  void message_box(std::string_view, const MessageBoxOptions&) override {}
  void log(std::string_view, LogLevel, std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = (std::filesystem::temp_directory_path() / "nuvolet-fuzz-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  static const std::string data_home = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(data_home, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Windows windows;
  Host host;
  int replies = 0;
  handle_bridge_message("main", "nuvolet://localhost/index.html", text, host, windows, [&](std::string reply) {
    ++replies;
    const auto parsed = nlohmann::json::parse(reply);  // every reply is JSON with "ok"
    if (!parsed.at("ok").is_boolean()) std::abort();
  });
  if (replies != 1) std::abort();
  (void)json_syntax_error(text);
  (void)utf8_error(text);
  return 0;
}
