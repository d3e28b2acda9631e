#include "nuvolet/gtk/shell_app.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "asset_scheme.hpp"
#include "automation.hpp"
#include "dialogs.hpp"
#include "nuvolet/app_config.hpp"
#include "nuvolet/assets.hpp"
#include "nuvolet/bridge.hpp"
#include "nuvolet/commands.hpp"
#include "nuvolet/file_store.hpp"
#include "tray.hpp"
#include "tray_icon.hpp"
#include "web_window.hpp"

namespace nuvolet::gtk {
namespace {

// Opt-in diagnostics for benchmarks: NUVOLET_TRACE_STARTUP=1 writes one line to standard error
// when each window's document has loaded, with the milliseconds since the process started.
bool trace_startup() {
  const char* value = std::getenv("NUVOLET_TRACE_STARTUP");
  return value && *value && std::string(value) != "0";
}

double ms_since_process_start() {
  // /proc/self/stat field 22: start time in clock ticks since boot.
  std::FILE* stat = std::fopen("/proc/self/stat", "r");
  if (!stat) return -1;
  char buffer[1024];
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, stat);
  std::fclose(stat);
  buffer[n] = '\0';
  const char* p = std::strrchr(buffer, ')');
  if (!p) return -1;
  unsigned long long start_ticks = 0;
  int field = 2;
  for (const char* c = p + 1; *c; ++c) {
    if (*c == ' ' && ++field == 22) {
      start_ticks = std::strtoull(c + 1, nullptr, 10);
      break;
    }
  }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (now.tv_sec + now.tv_nsec / 1e9 - start_ticks / ticks) * 1000.0;
}

class ShellApp final : public WindowControl, public BridgeHost {
 public:
  explicit ShellApp(const Options& options) : options_(options), assets_(builtin_assets()) {}
  ~ShellApp() override;

  int run();

  // WindowControl
  void show(std::string_view label) override {
    if (WebWindow* w = find(label)) w->show();
  }
  void hide(std::string_view label) override {
    if (WebWindow* w = find(label)) w->hide();
  }
  void quit(int exit_code) override;

  // BridgeHost
  CommandOutcome window_operation(std::string_view target_label, std::string_view op,
                                  const nlohmann::json& args) override;
  void emit(std::optional<std::string_view> target_label, std::string_view event, std::string_view payload_json,
            std::string_view source_label) override;
  void open_dialog(std::string_view label, const OpenDialogOptions& options,
                   std::function<void(CommandOutcome)> reply) override;
  void message_box(std::string_view label, const MessageBoxOptions& options) override;
  void log(std::string_view label, LogLevel level, std::string_view text) override;

 private:
  WebWindow* find(std::string_view label) {
    for (auto& w : windows_) {
      if (w->label() == label && w->alive()) return w.get();
    }
    return nullptr;
  }
  WebKitWebContext* create_context();
  void create_windows();
  bool run_startup_action();
  void on_tray_action(TrayAction action);
  void deliver(WebWindow& window, const std::string& script);

  Options options_;
  AssetTable assets_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<WebWindow>> windows_;
  std::unique_ptr<Tray> tray_;
  int live_windows_ = 0;
  int exit_code_ = kExitQuit;
  bool quitting_ = false;
  bool loop_running_ = false;
};

ShellApp::~ShellApp() {
  tray_.reset();
  quitting_ = true;
  windows_.clear();
  if (context_) g_object_unref(context_);
}

WebKitWebContext* ShellApp::create_context() {
  // Local storage and the rest of the web views' data live under the data folder, so the four
  // windows share it and it survives restarts.
  WebKitWebsiteDataManager* data = nullptr;
  StoreResult folder = resolve_data_dir();
  if (folder.ok) {
    const std::filesystem::path base = std::filesystem::path(folder.text) / "webdata";
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           (base / "cache").c_str(), nullptr);
  } else {
    std::fprintf(stderr, "nuvolet: web data is not kept across restarts: %s\n", folder.error.c_str());
    data = webkit_website_data_manager_new_ephemeral();
  }
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(context, &assets_);
  if (options_.automation) {
    enable_automation(context, [this]() -> WebKitWebView* {
      for (auto& w : windows_) {
        if (w->alive()) return w->view();
      }
      return nullptr;
    });
  }
  return context;
}

void ShellApp::create_windows() {
  const bool trace = trace_startup();
  WindowEvents events;
  events.on_message = [this](std::string_view label, std::string_view uri, std::string message,
                             std::function<void(std::string)> reply) {
    handle_bridge_message(label, uri, message, *this, *this, std::move(reply));
  };
  events.on_destroyed = [this](std::string_view) {
    if (--live_windows_ == 0 && !quitting_) quit(kExitQuit);
  };
  if (trace) {
    events.on_loaded = [](std::string_view label) {
      std::fprintf(stderr, "nuvolet: document loaded in %.*s after %.1f ms\n", static_cast<int>(label.size()),
                   label.data(), ms_since_process_start());
    };
  }
  if (trace) std::fprintf(stderr, "nuvolet: creating the windows after %.1f ms\n", ms_since_process_start());
  for (const WindowSpec& spec : kWindows) {
    ViewSetup setup;
    setup.context = context_;
    setup.automation = options_.automation;
    if (options_.shared_web_process && !windows_.empty()) setup.related_view = windows_.front()->view();
    windows_.push_back(std::make_unique<WebWindow>(spec, setup, events));
    ++live_windows_;
    windows_.back()->load(kStartUrl);
  }
  if (trace) std::fprintf(stderr, "nuvolet: windows created after %.1f ms\n", ms_since_process_start());
}

bool ShellApp::run_startup_action() {
  tray_ = std::make_unique<Tray>([this](TrayAction action) { on_tray_action(action); });
  std::string error;
  if (!tray_->start(&error)) {
    // Without a session bus there is no tray to show; the windows work on regardless.
    std::fprintf(stderr, "nuvolet: tray unavailable: %s\n", error.c_str());
    tray_.reset();
  }
  return true;
}

void ShellApp::on_tray_action(TrayAction action) {
  if (action == TrayAction::show_main) run_command("show_main_window", nlohmann::json::object(), *this);
  if (action == TrayAction::quit) run_command("quit_app", nlohmann::json::object(), *this);
}

int ShellApp::run() {
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128}) icons = g_list_append(icons, cloud_pixbuf(size));
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);

  context_ = create_context();
  create_windows();
  if (!run_startup_action()) return kExitFatalStartup;
  if (quitting_) return exit_code_;
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  return exit_code_;
}

void ShellApp::quit(int exit_code) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = exit_code;
  if (loop_running_) gtk_main_quit();
}

CommandOutcome ShellApp::window_operation(std::string_view target_label, std::string_view op,
                                          const nlohmann::json& args) {
  if (op == "listWindows") {
    nlohmann::json labels = nlohmann::json::array();
    for (auto& w : windows_) {
      if (w->alive()) labels.push_back(std::string(w->label()));
    }
    return CommandOutcome::success(labels.dump());
  }
  WebWindow* window = find(target_label);
  if (!window) return CommandOutcome::failure("window not found: " + std::string(target_label));
  return window->operation(op, args);
}

void ShellApp::deliver(WebWindow& window, const std::string& script) {
  // Only the document from the asset table receives events; a page that navigated elsewhere does not.
  const char* uri = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
  if (uri && is_document_uri(uri)) window.evaluate(script);
}

void ShellApp::emit(std::optional<std::string_view> target_label, std::string_view event,
                    std::string_view payload_json, std::string_view source_label) {
  const std::string script = event_delivery_script(event, payload_json, source_label);
  if (target_label && !target_label->empty()) {
    if (WebWindow* w = find(*target_label)) deliver(*w, script);
    return;
  }
  for (auto& w : windows_) {
    if (w->alive()) deliver(*w, script);
  }
}

void ShellApp::open_dialog(std::string_view label, const OpenDialogOptions& options,
                           std::function<void(CommandOutcome)> reply) {
  WebWindow* owner = find(label);
  GtkWindow* parent = owner && gtk_widget_get_visible(GTK_WIDGET(owner->window())) ? owner->window() : nullptr;
  show_open_dialog(parent, options, std::move(reply));
}

void ShellApp::message_box(std::string_view label, const MessageBoxOptions& options) {
  WebWindow* owner = find(label);
  GtkWindow* parent = owner && gtk_widget_get_visible(GTK_WIDGET(owner->window())) ? owner->window() : nullptr;
  show_message_box(parent, options);
}

void ShellApp::log(std::string_view label, LogLevel level, std::string_view text) {
  const std::string line = format_console_line(label, level, text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool init_platform(int* argc, char*** argv) {
  // Window placement, keep-above and skip-taskbar need X11.
  gdk_set_allowed_backends("x11");
  return gtk_init_check(argc, argv);
}

int run(const Options& options) {
  ShellApp app(options);
  return app.run();
}

}  // namespace nuvolet::gtk
