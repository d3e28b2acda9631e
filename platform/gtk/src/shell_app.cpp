#include "nuvolet/gtk/shell_app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <glib-unix.h>
#include <nlohmann/json.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "asset_scheme.hpp"
#include "character_memory.hpp"
#include "automation.hpp"
#include "dialogs.hpp"
#include "nuvolet/app_config.hpp"
#include "nuvolet/assets.hpp"
#include "nuvolet/autostart.hpp"
#include "nuvolet/bridge.hpp"
#include "nuvolet/commands.hpp"
#include "nuvolet/desktop_paths.hpp"
#include "nuvolet/document_policy.hpp"
#include "nuvolet/event_mailbox.hpp"
#include "nuvolet/file_jobs.hpp"
#include "nuvolet/file_store.hpp"
#include "nuvolet/local_backend.hpp"
#include "nuvolet/window_place.hpp"
#include "tray.hpp"
#include "tray_icon.hpp"
#include "web_window.hpp"

namespace nuvolet::gtk {
namespace {

// The latest the other windows' documents load after the windows were made, when the character
// window has not said it is ready by then (its backend slow to come up, say).
constexpr guint kOtherDocumentsDelayMs = 4000;
// How long after a document's start the heap is trimmed (its last assets have been read by then).
constexpr guint kTrimAfterMs = 2000;
// A window waits this long at most for its document to start before it is shown anyway.
constexpr guint kShowAnywayMs = 3000;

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

// Whether a GPU's render node is present (without one WebGL and compositing run on the CPU).
// Looked up once: the start-up's choices all follow the same answer.
static bool gpu_present() {
  static const bool present = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
      if (entry.path().filename().string().starts_with("renderD")) return true;
    }
    return false;
  }();
  return present;
}

// Without a GPU nothing in this process draws with GL, yet making the web context opens an EGL
// display here: Mesa's software driver and the compiler it links (about 20 MiB of memory) loaded
// for nothing. While the context is made libglvnd is given no EGL vendor (WebKit then composites
// this process's views without GL, as it does for them anyway); the web processes, launched
// afterwards, draw with EGL and do not inherit it. A value set by the user holds.
constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
static bool egl_withheld = false;

static void withhold_egl() {
  if (g_getenv(kEglVendorFiles) != nullptr) return;
  g_setenv(kEglVendorFiles, "/dev/null", TRUE);
  egl_withheld = true;
}

static void give_back_egl() {
  if (!egl_withheld) return;
  g_unsetenv(kEglVendorFiles);
  egl_withheld = false;
}

// How the character is drawn: NUVOLET_DRAWING names it ("native", "software" or "webgl");
// by default with WebGL where a GPU is present, else by the shell under the page (the cheapest
// without a GPU: no canvas of the page changes while the character moves).
enum class Drawing { webgl, software, native };

static Drawing character_drawing(bool gpu) {
  const char* asked = std::getenv("NUVOLET_DRAWING");
  const std::string_view name = asked ? asked : "";
  if (name == "webgl") return Drawing::webgl;
  if (name == "software") return Drawing::software;
  if (name == "native") return Drawing::native;
  return gpu ? Drawing::webgl : Drawing::native;
}

class ShellApp final : public WindowControl, public BridgeHost {
 public:
  explicit ShellApp(const Options& options) : options_(options), assets_(builtin_assets()) {}
  ~ShellApp() override;

  int run(const char* program_name);

  // WindowControl
  void show(std::string_view label) override;
  void hide(std::string_view label) override {
    waiting_to_show_.erase(std::string(label));
    if (WebWindow* w = find(label)) w->hide();
  }
  void quit(int exit_code) override;
  std::optional<ScreenPoint> character_position() override;
  void reset_character_place() override;
  void set_character_input_shape(const std::vector<ScreenRect>& rects) override;
  BackendStatus backend_status() override {
    const std::lock_guard lock(backend_mutex_);
    return backend_status_;
  }
  common::BackendToken backend_secret() override { return secret_; }
  void character_ready() override {
    // Where the shell draws the character, it is ready once the stage has drawn it too.
    page_ready_ = true;
    if (WebWindow* w = find(kWindows.front().label); w && w->stage() && w->stage()->page_ready()) {
      std::fprintf(stderr, "nuvolet: the character drawn at start is let go: the page has none to show\n");
    }
    if (stage_drawn_) character_shown();
  }
  void stage_drawn() {
    stage_drawn_ = true;
    if (page_ready_) character_shown();
  }
  void character_shown() {
    if (trace_startup() && !character_drawn_) {
      std::fprintf(stderr, "nuvolet: the character window is ready after %.1f ms\n", ms_since_process_start());
    }
    character_drawn_ = true;
    load_other_documents();
    trim_heap_soon();
  }
  void run_file_job(std::function<CommandOutcome()> job, std::function<void(const CommandOutcome&)> reply) override {
    auto outcome = std::make_shared<CommandOutcome>();
    file_jobs_.post([job = std::move(job), outcome] { *outcome = job(); },
                    [reply = std::move(reply), outcome] { reply(*outcome); });
  }

  // BridgeHost
  CommandOutcome window_operation(std::string_view target_label, std::string_view op,
                                  const nlohmann::json& args) override;
  void emit(std::optional<std::string_view> target_label, std::string_view event, std::string_view payload_json,
            std::string_view source_label) override;
  void open_dialog(std::string_view label, const OpenDialogOptions& options,
                   std::function<void(CommandOutcome)> reply) override;
  void message_box(std::string_view label, const MessageBoxOptions& options) override;
  void log(std::string_view label, LogLevel level, std::string_view text) override;
  void document_started(std::string_view label) override;

 private:
  WebWindow* find(std::string_view label) {
    for (auto& w : windows_) {
      if (w->label() == label && w->alive()) return w.get();
    }
    return nullptr;
  }
  WebKitWebContext* create_context();
  void create_windows();
  void load_document(WebWindow& window);
  void load_other_documents();
  static gboolean on_other_documents_due(gpointer self);
  static gboolean on_show_anyway(gpointer self);
  void trim_heap_soon();
  static gboolean on_trim_heap(gpointer self);
  void start_tray();
  void on_tray_action(TrayAction action);
  void deliver(WebWindow& window, const std::string& script, bool broadcast = false);

  static void on_event_loop(FileJobs::Task task);
  static void on_startup(GApplication* app, gpointer self);
  static void on_activate(GApplication* app, gpointer self);
  static gboolean on_quit_signal(gpointer self);
  static gboolean on_moves_settled(gpointer self);
  void start();
  void start_backend();
  void character_place(ViewSetup& setup);
  void character_configured();
  void keep_character_position();

  Options options_;
  GtkApplication* app_ = nullptr;
  FileJobs file_jobs_{on_event_loop};
  CharacterMemory character_memory_{file_jobs_};
  bool gpu_ = false;
  Drawing drawing_ = Drawing::native;
  LocalBackend backend_;
  std::mutex backend_mutex_;  // the backend is started on a thread of its own
  BackendStatus backend_status_;
  common::BackendToken secret_;  // read once at start
  // Where our own backend goes when another program holds the default address ("" for nowhere).
  std::string fallback_url_;
  std::optional<ScreenPoint> kept_place_;  // the place on file (or the one given at start)
  guint settle_timer_ = 0;
  guint other_documents_timer_ = 0;
  bool other_documents_loaded_ = false;
  bool character_drawn_ = false;
  bool page_ready_ = false;
  bool stage_drawn_ = true;  // false until the shell's stage draws, where it draws the character
  // Windows to show once their documents start.
  std::set<std::string, std::less<>> waiting_to_show_;
  guint show_anyway_timer_ = 0;
  guint trim_timer_ = 0;
  EventMailbox mailbox_;
  bool started_ = false;  // this process is the first instance and built the windows
  std::vector<guint> signal_sources_;
  AssetTable assets_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<WebWindow>> windows_;
  std::unique_ptr<Tray> tray_;
  int live_windows_ = 0;
  int exit_code_ = kExitQuit;
  bool quitting_ = false;
};

ShellApp::~ShellApp() {
  if (settle_timer_) g_source_remove(settle_timer_);
  if (other_documents_timer_) g_source_remove(other_documents_timer_);
  if (show_anyway_timer_) g_source_remove(show_anyway_timer_);
  if (trim_timer_) g_source_remove(trim_timer_);
  for (guint source : signal_sources_) g_source_remove(source);
  tray_.reset();
  quitting_ = true;
  windows_.clear();
  if (context_) g_object_unref(context_);
  if (app_) g_object_unref(app_);
  backend_.stop();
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
  register_asset_scheme(context, &assets_, document_content_security_policy(backend_base_url(), fallback_url_));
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
  events.on_load_started = [this](std::string_view label) { mailbox_.loading(label); };
  events.on_configured = [this](std::string_view label) {
    if (label == kWindows.front().label) character_configured();
  };
  if (trace) {
    events.on_loaded = [](std::string_view label) {
      std::fprintf(stderr, "nuvolet: document loaded in %.*s after %.1f ms\n", static_cast<int>(label.size()),
                   label.data(), ms_since_process_start());
    };
  }
  // Files dropped on the model window are models to import: the document gets their paths.
  events.on_files_dropped = [this](std::string_view label, std::vector<std::string> paths) {
    paths = paths_for_document(std::move(paths), "files dropped");
    if (!paths.empty()) emit(label, "files-dropped", nlohmann::json{{"paths", paths}}.dump(), "shell");
  };
  if (trace) std::fprintf(stderr, "nuvolet: creating the windows after %.1f ms\n", ms_since_process_start());
  for (const WindowSpec& spec : kWindows) {
    ViewSetup setup;
    setup.context = context_;
    setup.software_compositing = !gpu_;
    setup.automation = options_.automation;
    setup.accepts_file_drops = spec.label == "model";
    if (options_.shared_web_process && !windows_.empty()) setup.related_view = windows_.front()->view();
    if (windows_.empty()) {
      character_place(setup);
      setup.native_drawing = drawing_ == Drawing::native;
      setup.assets = &assets_;
      setup.software_drawing = drawing_ == Drawing::software;
      std::fprintf(stderr, "nuvolet: the character is drawn %s\n",
                   setup.native_drawing ? "by the shell" : setup.software_drawing ? "in software" : "with WebGL");
    }
    if (setup.native_drawing) {
      stage_drawn_ = false;
      setup.on_stage_drawn = [this] { stage_drawn(); };
      setup.on_model_settled = [this](const nlohmann::json* by_paths, const nlohmann::json& frame) {
        if (WebWindow* w = find(kWindows.front().label)) character_memory_.remember(by_paths, frame, w->logical_size());
      };
    }
    windows_.push_back(std::make_unique<WebWindow>(spec, setup, events));
    ++live_windows_;
    // The four documents share one web process: the character's loads first and alone (while the
    // other windows are made); each of the others when its window is first shown, or, when all
    // load at start (automation), once the character is drawn (character_ready) or after a while.
    if (windows_.size() == 1) {
      load_document(*windows_.front());
      if (trace) std::fprintf(stderr, "nuvolet: the character's document asked for after %.1f ms\n", ms_since_process_start());
      // While the page loads, the character last drawn is drawn from the shell's own files.
      if (windows_.front()->stage()) {
        character_memory_.show_on(*windows_.front(), [] {
          if (trace_startup()) {
            std::fprintf(stderr, "nuvolet: the character last drawn is drawn after %.1f ms\n", ms_since_process_start());
          }
        });
      }
    }
  }
  if (!options_.documents_on_show) {
    other_documents_timer_ = g_timeout_add(kOtherDocumentsDelayMs, on_other_documents_due, this);
  }
  if (trace) std::fprintf(stderr, "nuvolet: windows created after %.1f ms\n", ms_since_process_start());
}

void ShellApp::load_document(WebWindow& window) {
  if (!window.alive() || mailbox_.asked(window.label())) return;
  // Events for the window wait from now until its document has started (document_started).
  mailbox_.loading(window.label());
  window.load(kStartUrl);
}

void ShellApp::load_other_documents() {
  if (other_documents_loaded_ || windows_.empty() || options_.documents_on_show) return;
  other_documents_loaded_ = true;
  if (other_documents_timer_) g_source_remove(other_documents_timer_);
  other_documents_timer_ = 0;
  if (trace_startup()) std::fprintf(stderr, "nuvolet: loading the other documents after %.1f ms\n", ms_since_process_start());
  for (size_t i = 1; i < windows_.size(); ++i) load_document(*windows_[i]);
}

void ShellApp::show(std::string_view label) {
  WebWindow* w = find(label);
  if (!w) return;
  // A window whose document has not started would show blank: it is shown once it has (or after
  // kShowAnywayMs whatever became of it). Its document is asked for now if it was not yet.
  if (label != kWindows.front().label && !mailbox_.listening(label)) {
    load_other_documents();
    load_document(*w);
    waiting_to_show_.emplace(label);
    if (show_anyway_timer_) g_source_remove(show_anyway_timer_);
    show_anyway_timer_ = g_timeout_add(kShowAnywayMs, on_show_anyway, this);
    return;
  }
  w->show();
}

gboolean ShellApp::on_show_anyway(gpointer self) {
  auto* shell = static_cast<ShellApp*>(self);
  shell->show_anyway_timer_ = 0;
  for (const std::string& label : std::exchange(shell->waiting_to_show_, {})) {
    if (WebWindow* w = shell->find(label)) w->show();
  }
  return G_SOURCE_REMOVE;
}

// A document's start passes megabytes of assets (the model's files among them) through the heap;
// once it is over, the pages they leave free go back to the system instead of staying resident.
void ShellApp::trim_heap_soon() {
  if (trim_timer_) g_source_remove(trim_timer_);
  trim_timer_ = g_timeout_add(kTrimAfterMs, on_trim_heap, this);
}

gboolean ShellApp::on_trim_heap(gpointer self) {
  static_cast<ShellApp*>(self)->trim_timer_ = 0;
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void ShellApp::document_started(std::string_view label) {
  WebWindow* w = find(label);
  if (!w) return;
  if (trace_startup()) {
    std::fprintf(stderr, "nuvolet: the document in %.*s started after %.1f ms\n", static_cast<int>(label.size()),
                 label.data(), ms_since_process_start());
  }
  for (const std::string& script : mailbox_.started(label)) deliver(*w, script);
  trim_heap_soon();
  if (auto waiting = waiting_to_show_.find(label); waiting != waiting_to_show_.end()) {
    waiting_to_show_.erase(waiting);
    w->show();
  }
}

gboolean ShellApp::on_other_documents_due(gpointer self) {
  auto* shell = static_cast<ShellApp*>(self);
  shell->other_documents_timer_ = 0;
  shell->load_other_documents();
  return G_SOURCE_REMOVE;
}

void ShellApp::start_tray() {
  tray_ = std::make_unique<Tray>([this](TrayAction action) { on_tray_action(action); });
  std::string error;
  if (!tray_->start(&error)) {
    // Without a session bus there is no tray to show; the windows work on regardless.
    std::fprintf(stderr, "nuvolet: tray unavailable: %s\n", error.c_str());
    tray_.reset();
  }
}

void ShellApp::on_tray_action(TrayAction action) {
  if (action == TrayAction::show_main) run_command("show_main_window", nlohmann::json::object(), *this);
  if (action == TrayAction::quit) run_command("quit_app", nlohmann::json::object(), *this);
}

int ShellApp::run(const char* program_name) {
  app_ = gtk_application_new(std::string(kIdentity.identifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  // Our own options are read by main(); the application sees the program name only.
  char* argv[] = {const_cast<char*>(program_name), nullptr};
  const int status = g_application_run(G_APPLICATION(app_), 1, argv);
  // A later instance only asked the first one to show itself.
  if (!started_) return status;
  keep_character_position();
  file_jobs_.drain();  // every save the windows made is on disk before the process ends
  tray_.reset();
  quitting_ = true;
  windows_.clear();
  backend_.stop();
  return exit_code_;
}

// Hands a file job's reply over to the event loop (called on the jobs' thread).
void ShellApp::on_event_loop(FileJobs::Task task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer task) -> gboolean {
        (*static_cast<FileJobs::Task*>(task))();
        return G_SOURCE_REMOVE;
      },
      new FileJobs::Task(std::move(task)), [](gpointer task) { delete static_cast<FileJobs::Task*>(task); });
}

// Runs in the first instance only, before the first activation.
void ShellApp::on_startup(GApplication* app, gpointer self) {
  g_application_hold(app);
  static_cast<ShellApp*>(self)->start();
}

// The first start, and every later start of the program: the character window comes to the front.
void ShellApp::on_activate(GApplication*, gpointer self) {
  auto* shell = static_cast<ShellApp*>(self);
  if (!shell->quitting_) shell->show(kWindows.front().label);
}

// SIGTERM (the session ends) and SIGINT quit like the menu's 退出.
gboolean ShellApp::on_quit_signal(gpointer self) {
  static_cast<ShellApp*>(self)->quit(kExitQuit);
  return G_SOURCE_CONTINUE;
}

void ShellApp::start() {
  started_ = true;
  if (trace_startup()) std::fprintf(stderr, "nuvolet: starting after %.1f ms\n", ms_since_process_start());
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128}) icons = g_list_append(icons, cloud_pixbuf(size));
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
  for (int sig : {SIGTERM, SIGINT}) signal_sources_.push_back(g_unix_signal_add(sig, on_quit_signal, this));

  gpu_ = gpu_present();
  drawing_ = character_drawing(gpu_);
  // The character last drawn is made while the rest starts (the shell draws it under the page).
  if (drawing_ == Drawing::native) character_memory_.prepare(assets_);
  secret_ = start_backend_token(options_.secrets);
  if (!secret_.notice.empty()) std::fprintf(stderr, "nuvolet: %s\n", secret_.notice.c_str());
  if (!secret_.ok) std::fprintf(stderr, "nuvolet: no backend secret: %s\n", secret_.error.c_str());
  // A fallback address only for the default one: an address the user named is used or reported.
  if (options_.start_backend && std::getenv("NUVOLET_BACKEND_URL") == nullptr) {
    if (const int port = free_loopback_port(); port > 0) fallback_url_ = "http://127.0.0.1:" + std::to_string(port);
  }
  context_ = create_context();
  // Before any process is launched (the backend included): they get the environment as it was.
  give_back_egl();
  start_backend();
  if (trace_startup()) std::fprintf(stderr, "nuvolet: web context made after %.1f ms\n", ms_since_process_start());
  create_windows();
  start_tray();
}

// Start-up goes on while the backend comes up: the document asks for its state and waits.
void ShellApp::start_backend() {
  BackendPlan plan;
  plan.url = backend_base_url();
  plan.secret = secret_.ok ? secret_.token : std::string();
  plan.may_start = options_.start_backend;
  plan.fallback_url = fallback_url_;
  plan.child_environment = options_.secrets.backend_environment;
  plan.programs = options_.backend_programs;
#ifdef NUVOLET_BACKEND_RELATIVE_PATHS
  if (plan.programs.empty()) plan.programs = backend_program_candidates(own_program_path(), NUVOLET_BACKEND_RELATIVE_PATHS);
#endif
  backend_status_ = {plan.may_start ? "starting" : "disabled", "", plan.url};
  backend_.ensure_in_background(std::move(plan), [this](const BackendStatus& status) {
    if (trace_startup()) {
      std::fprintf(stderr, "nuvolet: backend %s after %.1f ms\n", status.state.c_str(), ms_since_process_start());
    }
    {
      const std::lock_guard lock(backend_mutex_);
      backend_status_ = status;
    }
    // The documents take the address and the secret again (roles.ts).
    if (status.proven) {
      g_idle_add(
          [](gpointer self) -> gboolean {
            auto* shell = static_cast<ShellApp*>(self);
            if (!shell->quitting_) {
              const BackendStatus now = shell->backend_status();
              shell->emit(std::nullopt, "backend-ready", nlohmann::json{{"url", now.url}}.dump(), "shell");
            }
            return G_SOURCE_REMOVE;
          },
          this);
    }
  });
}

void ShellApp::quit(int exit_code) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = exit_code;
  keep_character_position();
  if (app_) g_application_quit(G_APPLICATION(app_));
}

// Where the character window opens: its kept place, on a monitor present now; else the corner.
void ShellApp::character_place(ViewSetup& setup) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || gdk_display_get_n_monitors(display) == 0) return;
  std::vector<ScreenRect> areas;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle a;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &a);
    areas.push_back({a.x, a.y, a.width, a.height});
  }
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary) primary = gdk_display_get_monitor(display, 0);
  GdkRectangle p;
  gdk_monitor_get_workarea(primary, &p);
  std::optional<ScreenPoint> saved;
  if (StoreResult record = load_frontend_file(FrontendFile::config); record.ok) saved = stored_position(record.text);
  // The window opens at its size of last time when the character last drawn is drawn at once.
  const WindowSpec& spec = kWindows.front();
  const std::optional<ScreenRect> kept = character_memory_.window_size();
  const int width = kept ? kept->width : spec.width, height = kept ? kept->height : spec.height;
  const ScreenPoint place = place_character_window(saved, width, height, areas, ScreenRect{p.x, p.y, p.width, p.height});
  // Only a place that differs from this one is written back (after a move, or at quit); a saved
  // place that had to be moved onto a monitor is written back at the next chance.
  if (!saved || *saved == place) kept_place_ = place;
  setup.place = place;
  setup.place_size = {0, 0, width, height};
  // At the first start the window is not yet at the character's size: that size goes to the corner.
  setup.place_in_corner = !saved;
}

void ShellApp::reset_character_place() {
  WebWindow* main = find(kWindows.front().label);
  GdkDisplay* display = gdk_display_get_default();
  if (!main || !display || gdk_display_get_n_monitors(display) == 0) return;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary) primary = gdk_display_get_monitor(display, 0);
  GdkRectangle a;
  gdk_monitor_get_workarea(primary, &a);
  main->stand_at_first_place({a.x, a.y, a.width, a.height});
  // Kept like a drag's place, once the move has settled.
  character_configured();
}

void ShellApp::character_configured() {
  // A drag moves the window in many small steps; the place is kept once they have settled.
  if (settle_timer_) g_source_remove(settle_timer_);
  settle_timer_ = g_timeout_add(500, on_moves_settled, this);
}

gboolean ShellApp::on_moves_settled(gpointer self) {
  auto* shell = static_cast<ShellApp*>(self);
  shell->settle_timer_ = 0;
  shell->keep_character_position();
  return G_SOURCE_REMOVE;
}

std::optional<ScreenPoint> ShellApp::character_position() {
  WebWindow* main = find(kWindows.front().label);
  return main ? main->position() : std::nullopt;
}

// The record is read and written as a file job, after the windows' saves posted before it, so
// it never writes back a record older than theirs.
void ShellApp::keep_character_position() {
  const auto now = character_position();
  if (!now || (kept_place_ && *kept_place_ == *now)) return;
  auto kept = std::make_shared<bool>(false);
  file_jobs_.post(
      [place = *now, kept] {
        StoreResult record = load_frontend_file(FrontendFile::config);
        if (!record.ok) {
          std::fprintf(stderr, "nuvolet: the window's place is not kept: %s\n", record.error.c_str());
          return;
        }
        // An unreadable record is left alone rather than replaced by one holding the place only.
        if (!json_syntax_error(record.text).empty()) return;
        StoreResult saved = save_frontend_file(FrontendFile::config, with_stored_position(record.text, place));
        if (!saved.ok) {
          std::fprintf(stderr, "nuvolet: the window's place is not kept: %s\n", saved.error.c_str());
          return;
        }
        *kept = true;
      },
      [this, place = *now, kept] {
        if (*kept) kept_place_ = place;
      });
}

void ShellApp::set_character_input_shape(const std::vector<ScreenRect>& rects) {
  if (WebWindow* main = find(kWindows.front().label)) main->set_input_shape(rects);
}

CommandOutcome ShellApp::window_operation(std::string_view target_label, std::string_view op,
                                          const nlohmann::json& args) {
  const std::optional<WindowOp> granted = window_op_of(op);
  if (!granted) return CommandOutcome::failure(refusal_text("window", op));
  // Each window holds one web view under its own label.
  if (*granted == WindowOp::listWindows || *granted == WindowOp::listWebviews) {
    nlohmann::json labels = nlohmann::json::array();
    for (auto& w : windows_) {
      if (w->alive()) labels.push_back(std::string(w->label()));
    }
    return CommandOutcome::success(labels.dump());
  }
  WebWindow* window = find(target_label);
  if (!window) return CommandOutcome::failure("window not found: " + std::string(target_label));
  return window->operation(*granted, args);
}

void ShellApp::deliver(WebWindow& window, const std::string& script, bool broadcast) {
  // A document that has not started yet gets its events once it has.
  if (mailbox_.hold(window.label(), script, broadcast) != EventMailbox::Delivery::now) return;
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
    if (w->alive()) deliver(*w, script, /*broadcast=*/true);
  }
}

void ShellApp::open_dialog(std::string_view label, const OpenDialogOptions& options,
                           std::function<void(CommandOutcome)> reply) {
  // Whole-application tests answer the chooser: only a shell under automation reads this. The
  // value holds one answer per line, used in turn (the last one repeats); an empty line cancels.
  if (options_.automation) {
    if (const char* answers = std::getenv("NUVOLET_AUTOMATION_DIALOG_ANSWER")) {
      static size_t used = 0;
      std::vector<std::string> lines;
      std::string text(answers);
      for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      const std::string answer = lines[std::min(used++, lines.size() - 1)];
      nlohmann::json value = answer.empty() ? nlohmann::json(nullptr) : nlohmann::json(answer);
      if (options.multiple && !answer.empty()) value = nlohmann::json::array({answer});
      reply(CommandOutcome::success(value.dump()));
      return;
    }
  }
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
  // Without a GPU nothing in this process draws with GL (the web views are composited without
  // acceleration): GTK need not load the GL stack while it starts. A value set by the user holds.
  if (!gpu_present()) {
    g_setenv("GDK_GL", "disable", FALSE);
    withhold_egl();
  }
  return gtk_init_check(argc, argv);
}

int run(const Options& options, const char* program_name) {
  ShellApp app(options);
  return app.run(program_name);
}

}  // namespace nuvolet::gtk
