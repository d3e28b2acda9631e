// One top-level window holding one web view: created from its WindowSpec, shown, hidden, queried
// and moved on the shell's behalf.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "nuvolet/app_config.hpp"
#include "nuvolet/assets.hpp"
#include "nuvolet/bridge.hpp"
#include "nuvolet/commands.hpp"
#include "nuvolet/window_place.hpp"
#include "native_stage.hpp"
#include "picture_renewal.hpp"

namespace nuvolet::gtk {

struct ViewSetup {
  WebKitWebContext* context = nullptr;
  WebKitWebView* related_view = nullptr;  // shares its web process when set
  bool automation = false;
  std::optional<ScreenPoint> place;  // where the window opens (logical pixels); else the system's choice
  ScreenRect place_size;             // the size that place was chosen for (width and height)
  bool place_in_corner = false;      // the first start: the page's first size goes to the corner
  // The page draws in software: composited without acceleration, and told so (__NUVOLET_DRAWING__).
  bool software_drawing = false;
  // The shell draws the character under the transparent view (NativeStage); the page sends
  // the model's state (__NUVOLET_DRAWING__ = "native").
  bool native_drawing = false;
  const AssetTable* assets = nullptr;  // the program's files, read by the shell's stage
  std::function<void()> on_stage_drawn;  // the stage drew a model for the first time
  NativeStage::ModelSettled on_model_settled;  // the page's model came to rest (see NativeStage)
  // Composited without acceleration even though the page draws no character (no GPU to help).
  bool software_compositing = false;
  bool accepts_file_drops = false;   // dropped files go to on_files_dropped instead of being refused
};

// Callbacks into the application; all run on the event-loop thread.
struct WindowEvents {
  // A script message with reply from this window's document: the message as JSON text and the
  // URI of the page that sent it. `reply` must be called exactly once.
  std::function<void(std::string_view label, std::string_view uri, std::string message_json,
                     std::function<void(std::string reply_json)> reply)>
      on_message;
  // The window was destroyed (closed by the system, or at exit).
  std::function<void(std::string_view label)> on_destroyed;
  // A document began to load in the main frame (its listeners are gone until it starts).
  std::function<void(std::string_view label)> on_load_started;
  // The main frame finished loading (for start-up timing).
  std::function<void(std::string_view label)> on_loaded;
  // The window's position or size changed (for each step of a move).
  std::function<void(std::string_view label)> on_configured;
  // Local files were dropped on a window that accepts them: their paths.
  std::function<void(std::string_view label, std::vector<std::string> paths)> on_files_dropped;
};

class WebWindow {
 public:
  WebWindow(const WindowSpec& spec, const ViewSetup& setup, WindowEvents events);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  std::string_view label() const { return spec_.label; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool accepts_file_drops() const { return accepts_file_drops_ && events_.on_files_dropped != nullptr; }
  void files_dropped(std::vector<std::string> paths) { events_.on_files_dropped(spec_.label, std::move(paths)); }
  bool alive() const { return window_ != nullptr; }
  // The shell's drawing of the character, where it draws it (else null).
  NativeStage* stage() const { return stage_.get(); }

  void load(std::string_view uri);

  // The window commands: show keeps size and position and leaves a minimized window minimized,
  // then focuses it when visible, not minimized and not already active.
  void show();
  void hide();
  void focus();

  // The top-left corner on the screen in logical pixels (nullopt before it exists).
  std::optional<ScreenPoint> position() const;
  // The window's size in logical pixels, and a new one (kept inside the work area; the user
  // still cannot resize a window that is not resizable).
  ScreenRect logical_size() const;
  void set_size(int width, int height);
  // A window that keeps its feet (WindowSpec::keeps_feet) goes back to its first-start place in
  // `area`, at the size it has now.
  void stand_at_first_place(const ScreenRect& area);

  // Clicks reach the window only inside `rects` (window coordinates, logical pixels); an empty
  // list gives the whole window its clicks back.
  void set_input_shape(const std::vector<ScreenRect>& rects);

  // A window operation the bridge has already checked against the permission set.
  CommandOutcome operation(WindowOp op, const nlohmann::json& args);

  // Runs a script in the top frame without waiting for its result.
  void evaluate(const std::string& script);

  // Destroys the window and its view (at exit).
  void destroy();

 private:
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_stage_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);

  void build_window();
  void build_view(const ViewSetup& setup);
  GtkWidget* sizing_widget() const;
  nlohmann::json monitor_json(GdkMonitor* monitor) const;
  void keep_inside_work_area(int width, int height);
  void keep_feet(int width, int height);
  void move_to(ScreenPoint place);
  int scale() const;

  WindowSpec spec_;
  WindowEvents events_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<NativeStage> stage_;
  std::unique_ptr<PictureRenewal> renewal_;  // with the stage: the view lies over it, transparent
  GdkWindowState state_ = GdkWindowState(0);
  bool accepts_file_drops_ = false;
  bool have_position_ = false;
  int saved_x_ = 0, saved_y_ = 0;
  CharacterAnchor anchor_;  // with keeps_feet: where the character's feet stand
};

}  // namespace nuvolet::gtk
