// Command dispatch through the bridge and lookups in the built-in asset table.
//   build-x/shell/bench/nuvolet_shell_bench
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "nuvolet/assets.hpp"
#include "nuvolet/bridge.hpp"

namespace {

using namespace nuvolet;

// Overrides just the three pure virtual calls with empty bodies; the other WindowControl calls
// keep their base class defaults. Window work therefore adds almost nothing to the measured time.
struct NullWindows : WindowControl {
  void show(std::string_view) override {}
  void hide(std::string_view) override {}
  void quit(int) override {}
};

struct NullHost : BridgeHost {
  CommandOutcome window_operation(std::string_view, std::string_view, const nlohmann::json&) override {
    return CommandOutcome::success();
  }
  void emit(std::optional<std::string_view>, std::string_view, std::string_view, std::string_view) override {}
  // Answers inside the call, where the interface promises a later reply, because no event loop
  // runs here. The reply is still called exactly once.
  void open_dialog(std::string_view, const OpenDialogOptions&, std::function<void(CommandOutcome)> r) override {
    r(CommandOutcome::success());
  }
  void message_box(std::string_view, const MessageBoxOptions&) override {}
  void log(std::string_view, LogLevel, std::string_view) override {}
};

// A private data folder with a config file of typical size.
void prepare_data_home() {
  // The benchmark library may enter a benchmark function several times while it settles the
  // iteration count, so the flag keeps one folder and one config per process.
  static bool done = false;
  if (done) return;
  done = true;
  // mkdtemp overwrites the six X characters in place, so dir holds the real folder name
  // afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "nuvolet-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  // Static because the atexit handler is a captureless lambda. It is constructed before the
  // handler is registered, so it is destroyed only after the handler has run.
  static const std::string data_home = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(data_home, ec);
  });
  NullWindows w;
  std::string config = R"({"user_name":"小明","character_scale":1.0,"memories":[)";
  // The comma precedes each entry but the first, i = 0, which keeps the array of 40 valid JSON.
  for (int i = 0; i < 40; ++i) config += (i ? "," : "") + std::string(R"({"id":"1700000000000-abc","text":"喜欢喝茶"})");
  config += "]}";
  run_command("save_frontend_config_file", nlohmann::json{{"payload", config}}, w);
}

void dispatch(benchmark::State& state, const char* message) {
  // Runs before the timed loop, so creating the folder and saving the config are not measured.
  prepare_data_home();
  NullWindows windows;
  NullHost host;
  std::size_t bytes = 0;
  for (auto _ : state) {
    handle_bridge_message("main", "nuvolet://localhost/index.html", message, host, windows,
                          [&](std::string reply) { bytes += reply.size(); });
  }
  benchmark::DoNotOptimize(bytes);
}

void BM_DispatchShowWindow(benchmark::State& s) { dispatch(s, R"({"type":"invoke","cmd":"show_chat_window","args":{}})"); }
void BM_DispatchBackendUrl(benchmark::State& s) { dispatch(s, R"({"type":"invoke","cmd":"get_backend_base_url"})"); }
void BM_DispatchLoadConfig(benchmark::State& s) { dispatch(s, R"({"type":"invoke","cmd":"load_frontend_config_file"})"); }
void BM_DispatchWindowQuery(benchmark::State& s) { dispatch(s, R"({"type":"window","op":"outerPosition"})"); }
// hide is not among the WindowOp names, so this times the refusal, whereas outerPosition above is
// granted and reaches NullHost.
void BM_DispatchRefusedHide(benchmark::State& s) { dispatch(s, R"({"type":"window","op":"hide"})"); }

void lookup(benchmark::State& state, const char* path) {
  const AssetTable table = builtin_assets();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto asset = lookup_asset(table, path);
    bytes += asset ? asset->body.size() : 0;
  }
  // bytes is the sum over all iterations, which the library divides by the elapsed time to report
  // throughput.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["entries"] = static_cast<double>(table.size());
}

void BM_LookupIndex(benchmark::State& s) { lookup(s, "/index.html"); }
void BM_LookupFallback(benchmark::State& s) { lookup(s, "/no/such/page"); }
void BM_LookupMaoMoc(benchmark::State& s) { lookup(s, "/live2d/mao_pro_zh/runtime/mao_pro.moc3"); }
void BM_LookupMaoTexture(benchmark::State& s) { lookup(s, "/live2d/mao_pro_zh/runtime/mao_pro.4096/texture_00.png"); }

}  // namespace

BENCHMARK(BM_DispatchShowWindow);
BENCHMARK(BM_DispatchBackendUrl);
BENCHMARK(BM_DispatchLoadConfig);
BENCHMARK(BM_DispatchWindowQuery);
BENCHMARK(BM_DispatchRefusedHide);
BENCHMARK(BM_LookupIndex);
BENCHMARK(BM_LookupFallback);
// The unit changes only how the time is printed.
BENCHMARK(BM_LookupMaoMoc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupMaoTexture)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
