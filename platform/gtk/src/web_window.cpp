/*
 * Wraps one GTK window and the WebKit view inside it, from construction to destruction. The
 * constructor builds the window, then the view with its script bridge, packs and realizes them;
 * load() brings in the page afterwards. Messages from the page leave through the WindowEvents
 * callbacks together with a function that sends the reply, while operation() carries out window
 * requests and returns JSON. Moving, resizing, hiding and showing share a saved position and, for
 * windows that keep their feet, an anchor. Once GTK destroys the window its pointers are null, and
 * the public calls that need them turn into no-ops, fallbacks or failures.
 */
#include "web_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <gdk/gdkx.h>

#include "nuvolet/bridge.hpp"
#include "nuvolet/document_policy.hpp"

namespace nuvolet::gtk {
namespace {

using nlohmann::json;

json point(int x, int y) { return json{{"x", x}, {"y", y}}; }
json size(int width, int height) { return json{{"width", width}, {"height", height}}; }

// Asks the X server for its present time, because window managers may refuse focus to a request
// that carries no real timestamp. Other backends, or a window not yet realized, get
// GDK_CURRENT_TIME.
guint32 server_time(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
  return GDK_CURRENT_TIME;
}

GdkDevice* pointer_device() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// A drag that carries URIs (files, links) is taken by the shell and never reaches the document.
bool carries_uris(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// A window that accepts file drops copies them; the others refuse any drag of URIs.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer self) {
  // FALSE passes drags without URIs, such as selected text, on to the view's own handling. TRUE
  // ends the signal here, so the view does not see the others.
  if (!carries_uris(context)) return FALSE;
  bool accept = static_cast<WebWindow*>(self)->accepts_file_drops();
  gdk_drag_status(context, accept ? GDK_ACTION_COPY : GdkDragAction(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self) {
  if (!carries_uris(context)) return FALSE;
  // Accepting only requests the data: it arrives later in on_drag_data(), which finishes the drag.
  // A refused drop has no such second step and must be finished at once, or its source would be
  // left waiting.
  if (static_cast<WebWindow*>(self)->accepts_file_drops())
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  else
    gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// This signal has no return value that could stop it, so the emission is stopped by name. The view
// was not told of the drag's motion and should not hear of its end either.
void swallow_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (carries_uris(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

// The dropped URIs that name local files, as paths.
void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer self) {
  if (!carries_uris(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* window = static_cast<WebWindow*>(self);
  std::vector<std::string> paths;
  if (gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr) {
    for (gchar** uri = uris; *uri; ++uri) {
      // g_filename_from_uri() gives null for anything but a file URI, so a dropped web link is
      // left out while the files next to it are kept.
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // The drop counts as successful once one path was found. The second flag stays FALSE since this
  // is a copy: the source must not delete its files.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (!paths.empty() && window->accepts_file_drops()) window->files_dropped(std::move(paths));
}

// Zoom hot keys are off: the zoom level stays at 1.
void pin_zoom(GObject* view, GParamSpec*, gpointer) {
  // Setting the level raises this notification again; the comparison ends that second round, as
  // the level is then 1.0.
  auto* web_view = WEBKIT_WEB_VIEW(view);
  if (webkit_web_view_get_zoom_level(web_view) != 1.0) webkit_web_view_set_zoom_level(web_view, 1.0);
}

// A page may not open windows of its own.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The windows show the document and nothing else: a navigation of any frame away from the
// document's origin is refused, so every frame that can reach the bridge holds the document.
gboolean refuse_foreign_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
  // Other decisions, such as those about responses, are left to WebKit's default by returning
  // FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only a navigation inside the view can pass, and only with a URI that navigation_allowed()
  // accepts. A new-window action is refused whatever its URI, as is a request without one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && navigation_allowed(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The view replaces the pixels it draws (transparent ones too), which would wipe out the stage
// below it: it is drawn into a group that is then laid over the stage.
gboolean draw_view_over(GtkWidget* view, cairo_t* cr, gpointer) {
  // Calls the class's draw function directly, since emitting the signal would come back to this
  // handler. Returning TRUE at the end keeps GTK from running the same function again straight
  // onto the window, which would undo the blending.
  cairo_push_group(cr);
  GTK_WIDGET_GET_CLASS(view)->draw(view, cr);
  cairo_pop_group_to_source(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_paint(cr);
  return TRUE;
}

}  // namespace

// Leaves the window realized but without a page, so load() must follow. The signal handlers hold
// this object's address, which therefore has to stay the same for as long as the window lives.
WebWindow::WebWindow(const WindowSpec& spec, const ViewSetup& setup, WindowEvents events)
    : spec_(spec), events_(std::move(events)) {
  build_window();
  build_view(setup);
  if (stage_) {
    // The character under the page: the view lies over the stage's drawing, transparent.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), stage_->widget());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view_));
    g_signal_connect(view_, "draw", G_CALLBACK(draw_view_over), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    gtk_widget_show_all(overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
  }
  // Hidden windows are realized too, so their geometry can be queried before they are first shown.
  gtk_widget_realize(GTK_WIDGET(window_));
  // The place is applied before the window is first shown, so it does not appear elsewhere and
  // jump. move_to() also records it for show() and position(), and the anchor gets the full
  // rectangle, whose size GTK may not have reported yet.
  if (setup.place) {
    move_to(*setup.place);
    anchor_.stand({setup.place->x, setup.place->y, setup.place_size.width, setup.place_size.height});
    if (setup.place_in_corner) anchor_.stand_in_corner();
  }
  if (spec_.visible) {
    gtk_widget_show(GTK_WIDGET(window_));
    // A window whose spec does not ask for focus is shown without being presented; build_window()
    // has also turned off focus on map for it.
    if (spec_.focus) gtk_window_present_with_time(window_, server_time(window_));
  }
}

WebWindow::~WebWindow() { destroy(); }

void WebWindow::build_window() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  const std::string title(spec_.title);
  gtk_window_set_title(window_, title.c_str());
  const std::string role(spec_.label);
  gtk_window_set_role(window_, role.c_str());
  gtk_window_set_default_size(window_, spec_.width, spec_.height);
  gtk_window_set_resizable(window_, spec_.resizable);
  gtk_window_set_decorated(window_, spec_.decorations);
  gtk_window_set_deletable(window_, spec_.closable);
  gtk_window_set_keep_above(window_, spec_.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, spec_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, spec_.skip_taskbar);
  gtk_window_set_accept_focus(window_, TRUE);
  gtk_window_set_focus_on_map(window_, spec_.focus);
  // The visual has to be chosen before the window is realized, as a realized window cannot change
  // it. If the screen offers no RGBA visual the default one stays. App-paintable keeps GTK from
  // filling the window with the theme's background.
  if (spec_.transparent) {
    GdkScreen* screen = gtk_window_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
}

// Prepares the content manager first, scripts and handlers included, so that both are in place
// before the first document starts. content_ is a reference this object owns until destroy(). The
// view is only borrowed: it starts with a floating reference, which the container takes over when
// the constructor packs it.
void WebWindow::build_view(const ViewSetup& setup) {
  content_ = webkit_user_content_manager_new();
  // Runs at document start and in the top frame only, so the page's own scripts already find the
  // label.
  const std::string label_script = label_injection_script(spec_.label);
  WebKitUserScript* script =
      webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager keeps its own reference to the script, so the local one is dropped right away.
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  if (setup.software_drawing || setup.native_drawing) {
    // Native drawing wins when both flags are set. With neither set no script is added and the
    // variable stays undefined in the page.
    const char* choice = setup.native_drawing ? "window.__NUVOLET_DRAWING__ = \"native\";"
                                              : "window.__NUVOLET_DRAWING__ = \"software\";";
    WebKitUserScript* drawing = webkit_user_script_new(choice, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, drawing);
    webkit_user_script_unref(drawing);
  }
  if (setup.native_drawing) {
    // Frames go straight to the stage, without a reply: one message per drawn frame.
    stage_ = std::make_unique<NativeStage>(program_files(setup.assets), setup.on_stage_drawn);
    stage_->on_model_settled(setup.on_model_settled);
    webkit_user_content_manager_register_script_message_handler(content_, "nuvoletStage");
    g_signal_connect(content_, "script-message-received::nuvoletStage", G_CALLBACK(on_stage_message), this);
  }
  // For this handler the page's postMessage() returns a promise, which settles when
  // on_script_message() has its reply sent. The nuvoletStage handler above has none.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "nuvolet", nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::nuvolet", G_CALLBACK(on_script_message), this);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", setup.automation ? TRUE : FALSE,
      "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE,
      "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE,
      "enable-write-console-messages-to-stdout", FALSE,
      nullptr);
  // A page drawn in software changes a small region per frame: composited without
  // acceleration, only that region is copied, where accelerated compositing (in software
  // without a GPU) would redo the whole window. Without a GPU the other windows are
  // composited without acceleration too: accelerated compositing would run in a software GL
  // (threads, surfaces and its compiler in the web process) for pages of plain controls.
  if (setup.software_drawing || setup.native_drawing || setup.software_compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // A related view shares the web process of the view it is given and takes its web context from
  // there, so the context is passed only in the other branch.
  if (setup.related_view) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", setup.related_view,
                                         "user-content-manager", content_, "settings", settings,
                                         "is-controlled-by-automation", setup.automation ? TRUE : FALSE, nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context,
                                         "user-content-manager", content_, "settings", settings,
                                         "is-controlled-by-automation", setup.automation ? TRUE : FALSE, nullptr));
  }
  g_object_unref(settings);
  // Created only where there is a stage, and after the view it works on. on_destroy() drops it
  // again before the view goes.
  if (stage_) renewal_ = std::make_unique<PictureRenewal>(view_, content_);
  gtk_widget_set_size_request(sizing_widget(), spec_.width, spec_.height);

  // Without this the view would paint an opaque background over the window's transparent one.
  if (spec_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(pin_zoom), nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(refuse_new_view), nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(refuse_foreign_navigation), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  accepts_file_drops_ = setup.accepts_file_drops;
  // Handlers connected this way run before the class's default ones, which lets them take URI
  // drags away from the view by returning TRUE or stopping the signal.
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(swallow_drag_leave), nullptr);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
}

void WebWindow::load(std::string_view uri) {
  if (!view_) return;
  const std::string text(uri);
  webkit_web_view_load_uri(view_, text.c_str());
}

// Can be called more than once. Destroying the widget runs on_destroy(), which clears window_ and
// view_, and content_ is cleared here, so a second call finds nothing to do. The handlers are
// disconnected before the reference is dropped because another holder may keep the manager alive,
// and a late message would then reach a dead object.
void WebWindow::destroy() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
    content_ = nullptr;
  }
}

// Runs for each way the window can go, whether through destroy() or by GTK itself. The pointers
// are cleared before on_destroyed is called, so a callback that turns back to this object finds
// the window gone. The content manager stays referenced until destroy().
void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->renewal_.reset();  // the view goes with the window
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (w->content_) g_signal_handlers_disconnect_by_data(w->content_, w);
  if (w->events_.on_destroyed) w->events_.on_destroyed(w->spec_.label);
}

// Keeps the state the window manager reports, which focus() and operation() read. It changes only
// when the event arrives: just after a request to maximize, isMaximized still answers with the old
// state.
gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<WebWindow*>(self)->state_ = event->new_window_state;
  return FALSE;
}

// A close request from the window manager (Alt+F4, a tiling manager's close) hides the window:
// it comes back from the tray or the menu like any hidden window.
gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // TRUE stops GTK's default answer to the request, which is to destroy the window.
  static_cast<WebWindow*>(self)->hide();
  return TRUE;
}

gboolean WebWindow::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->spec_.keeps_feet) {
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
      // The size comes from the event but the position from the root origin, the corner of the
      // window including any frame. That is also the corner gtk_window_move() sets, so the anchor
      // sees the same kind of coordinates that move_to() uses.
      ScreenRect now{0, 0, event->width, event->height};
      gdk_window_get_root_origin(gdk, &now.x, &now.y);
      w->anchor_.configured(now);
    }
  }
  if (w->events_.on_configured) w->events_.on_configured(w->spec_.label);
  // FALSE lets GTK go on with its own handling of the event, which it needs to lay out the new
  // size.
  return FALSE;
}

void WebWindow::set_size(int width, int height) {
  if (!window_) return;
  // GTK holds a window that is not resizable at its web view's natural size,
  // which follows the page's current size: it could grow but never shrink.
  // Such a window is made resizable by the program only, its minimum and
  // maximum sizes both set to the new size, so the user still cannot resize it.
  if (!spec_.resizable) {
    // A call with 300 and 200 sets minimum and maximum alike to 300 x 200. Each call replaces both
    // hints, so the next size may be smaller as well as larger.
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = width;
    fixed.min_height = fixed.max_height = height;
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_geometry_hints(window_, nullptr, &fixed, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  // The size request is a lower limit for the window, so it has to change too: going from 400 to
  // 300 wide, an old request of 400 would hold the window at 400.
  gtk_widget_set_size_request(sizing_widget(), width, height);
  gtk_window_resize(window_, width, height);
  if (spec_.keeps_feet)
    keep_feet(width, height);
  else
    keep_inside_work_area(width, height);
}

// Does not test window_, so callers must have done so. The requested place is saved at once,
// without waiting for the window manager, which lets position() answer for a hidden window and
// show() put it back there.
void WebWindow::move_to(ScreenPoint place) {
  gtk_window_move(window_, place.x, place.y);
  saved_x_ = place.x;
  saved_y_ = place.y;
  have_position_ = true;
}

// The character grows and shrinks about its feet, inside the work area of the monitor it stands on.
void WebWindow::keep_feet(int width, int height) {
  // The monitor is looked up one pixel above the feet. Feet at y = 1080 on a monitor with rows 0
  // to 1079 would otherwise belong to a monitor below it; 1079 finds the right one.
  const ScreenPoint feet = anchor_.feet();
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(gtk_widget_get_display(GTK_WIDGET(window_)), feet.x, feet.y - 1);
  if (!monitor) {
    keep_inside_work_area(width, height);
    return;
  }
  GdkRectangle a;
  gdk_monitor_get_workarea(monitor, &a);
  // The anchor works out the new corner from the size and the work area, and the move follows the
  // resize that set_size() has already requested.
  move_to(anchor_.resize(width, height, {a.x, a.y, a.width, a.height}));
}

// Puts the window back where first_place() wants it in the given area, at the size the anchor has
// on record. The anchor learns of the new rectangle before the move is requested. Windows that do
// not keep their feet are left alone.
void WebWindow::stand_at_first_place(const ScreenRect& area) {
  if (!window_ || !spec_.keeps_feet) return;
  const ScreenRect& size = anchor_.placed();
  const ScreenPoint place = first_place(size.width, size.height, area);
  anchor_.stand({place.x, place.y, size.width, size.height});
  move_to(place);
}

// The window takes its size from the stage where there is one (the view lies over it, given the
// stage's size), else from the view.
GtkWidget* WebWindow::sizing_widget() const { return stage_ ? stage_->widget() : GTK_WIDGET(view_); }

// Sets only width and height, in GTK's logical pixels. The sizes that operation() reports are
// multiplied by the scale factor instead.
ScreenRect WebWindow::logical_size() const {
  ScreenRect r;
  if (window_) gtk_window_get_size(window_, &r.width, &r.height);
  return r;
}

// A hidden window answers with its saved position, as the GDK origin of an unmapped window need
// not be where it will reappear. If nothing was saved yet, the GDK window is asked after all; it
// exists because the constructor realizes hidden windows too.
std::optional<ScreenPoint> WebWindow::position() const {
  if (!window_) return std::nullopt;
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
    if (have_position_) return ScreenPoint{saved_x_, saved_y_};
  }
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk_window) return std::nullopt;
  ScreenPoint p;
  gdk_window_get_root_origin(gdk_window, &p.x, &p.y);
  return p;
}

void WebWindow::set_input_shape(const std::vector<ScreenRect>& rects) {
  if (!window_) return;
  // An empty list removes the shape, so the whole window takes input again. It must not become an
  // empty region, which would let each click fall through to what lies below.
  if (rects.empty()) {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const ScreenRect& r : rects) {
    const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    // The union merges overlapping rectangles, so they may be given in any order and more than
    // once.
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), region);
  cairo_region_destroy(region);
}

// Passes on the start and the end of a load and ignores the redirect and commit steps between
// them. WebKit reports a failed load as finished too, so on_loaded alone does not prove that the
// page arrived.
void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED && w->events_.on_load_started) w->events_.on_load_started(w->spec_.label);
  if (event == WEBKIT_LOAD_FINISHED && w->events_.on_loaded) w->events_.on_loaded(w->spec_.label);
}

void WebWindow::on_stage_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->stage_) w->stage_->message(webkit_javascript_result_get_js_value(result));
}

// Turns a page message into JSON text and passes it on with the label, the view's current URI and
// a function for the answer. The reply may be sent after this handler has returned; TRUE tells
// WebKit that it has been taken care of.
gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  char* text = jsc_value_to_json(value, 0);
  // A value with no JSON form, such as undefined, is passed on as null.
  std::string message = text ? text : "null";
  g_free(text);
  const char* uri = w->view_ ? webkit_web_view_get_uri(w->view_) : nullptr;
  const std::string page = uri ? uri : "";

  // WebKit lends the context and the reply only for the length of this call, so a reference to
  // each is taken for the later answer.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // Must be called exactly once: the call gives up both references, so a second would release what
  // is no longer held, and leaving it out would leak them and keep the page's promise open. It
  // captures nothing of the window and may therefore run after the window is gone.
  auto answer = [js, reply](std::string reply_json) {
    JSCValue* result = jsc_value_new_string(js, reply_json.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  if (w->events_.on_message) {
    w->events_.on_message(w->spec_.label, page, std::move(message), std::move(answer));
  } else {
    answer(reply_json(CommandOutcome::failure("shell bridge unavailable")));
  }
  return TRUE;
}

// Falls back to 1 when the window is gone, which leaves logical and device pixels equal.
int WebWindow::scale() const { return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1; }

void WebWindow::show() {
  if (!window_) return;
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) {
    // A window manager may choose a new place for a window that is mapped again, so the saved one
    // is requested before showing. A window that is already visible is not moved, only focused.
    if (have_position_) gtk_window_move(window_, saved_x_, saved_y_);
    gtk_widget_show(GTK_WIDGET(window_));
  }
  focus();
}

// The position is read while the window is still on screen. Returning early for a hidden window
// keeps a second call from overwriting the saved position with a meaningless one.
void WebWindow::hide() {
  if (!window_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  gtk_window_get_position(window_, &saved_x_, &saved_y_);
  have_position_ = true;
  gtk_widget_hide(GTK_WIDGET(window_));
}

// Presenting would show a hidden window and restore a minimized one, so both are left as they are.
// For a window that is already active there is nothing to ask.
void WebWindow::focus() {
  if (!window_ || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  if (state_ & GDK_WINDOW_STATE_ICONIFIED) return;
  if (gtk_window_is_active(window_)) return;
  gtk_window_present_with_time(window_, server_time(window_));
}

// No callback is given, so the script's result and its errors are dropped.
void WebWindow::evaluate(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// A window that grows keeps its top-left corner; where that would take it past
// the edge of its monitor's work area, it moves back inside (a window larger
// than the area sits at the area's top or left).
void WebWindow::keep_inside_work_area(int width, int height) {
  // Uses the size passed in, since the resize has only been requested and GTK may still report the
  // old one.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  // In a work area from 0 to 1920, a window at x = 1700 that becomes 400 wide moves to min(1700,
  // 1520) = 1520. One 2000 wide gives min(1700, -80) = -80, which the outer max raises to 0.
  // Taking the max last is what keeps the top-left corner in view.
  const int nx = std::max(area.x, std::min(x, area.x + area.width - width));
  const int ny = std::max(area.y, std::min(y, area.y + area.height - height));
  if (nx != x || ny != y) gtk_window_move(window_, nx, ny);
}

// Describes a monitor in device pixels: GDK's logical 1920 x 1080 at factor 2 is reported as 3840
// x 2160. A null monitor becomes JSON null, so callers may pass on a failed lookup unchecked.
json WebWindow::monitor_json(GdkMonitor* monitor) const {
  if (!monitor) return nullptr;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int factor = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  std::string name = model ? model : "";
  // A monitor without a model name is named after its index, such as monitor-0, so that it still
  // has a name to be told apart by.
  if (name.empty()) {
    GdkDisplay* display = gdk_monitor_get_display(monitor);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (gdk_display_get_monitor(display, i) == monitor) name = "monitor-" + std::to_string(i);
    }
  }
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  return json{{"name", name},
              {"position", point(area.x * factor, area.y * factor)},
              {"size", size(area.width * factor, area.height * factor)},
              {"workArea", {{"position", point(work.x * factor, work.y * factor)},
                            {"size", size(work.width * factor, work.height * factor)}}},
              {"scaleFactor", factor}};
}

// Runs one window request and returns its result as JSON text, with null for requests that have no
// result. Positions and sizes are reported in device pixels. An argument that is missing or not a
// number makes nlohmann::json throw, and the exception passes through to the caller.
CommandOutcome WebWindow::operation(WindowOp op, const json& args) {
  if (!window_) return CommandOutcome::failure("window not found: " + std::string(spec_.label));
  auto ok = [](const json& value) { return CommandOutcome::success(value.dump()); };
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const int factor = scale();

  switch (op) {
    case WindowOp::show: {
      show();
      return ok(nullptr);
    }
    case WindowOp::setFocus: {
      focus();
      return ok(nullptr);
    }
    case WindowOp::setSize: {
      // Taken as logical pixels, without dividing by the factor as setPosition does. Fractions are
      // rounded, so 300.5 becomes 301.
      set_size(static_cast<int>(std::lround(args.at("width").get<double>())),
               static_cast<int>(std::lround(args.at("height").get<double>())));
      return ok(nullptr);
    }
    case WindowOp::setPosition: {
      const double x = args.at("x").get<double>(), y = args.at("y").get<double>();
      // Comes in device pixels while GTK moves windows in logical ones: x = 301 at factor 2 is
      // 150.5 and rounds to 151.
      const ScreenPoint place{static_cast<int>(std::lround(x / factor)), static_cast<int>(std::lround(y / factor))};
      move_to(place);
      // The anchor has to learn of the new place, or the next resize would start from the old
      // feet. The size it has on record stays.
      if (spec_.keeps_feet) anchor_.stand({place.x, place.y, anchor_.placed().width, anchor_.placed().height});
      return ok(nullptr);
    }
    case WindowOp::startDragging: {
      int x = 0, y = 0;
      // The request comes from a script, with no GDK event to take coordinates from, so the
      // pointer is asked where it is. The primary button is taken to be the one held down.
      if (GdkDevice* pointer = pointer_device()) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, server_time(window_));
      return ok(nullptr);
    }
    case WindowOp::toggleMaximize: {
      if (state_ & GDK_WINDOW_STATE_MAXIMIZED)
        gtk_window_unmaximize(window_);
      else
        gtk_window_maximize(window_);
      return ok(nullptr);
    }
    case WindowOp::scaleFactor:
      return ok(factor);
    case WindowOp::innerPosition: {
      int x = 0, y = 0;
      // The origin of the window's content. outerPosition below uses the frame extents instead,
      // which include the window manager's border and title bar.
      if (gdk_window) gdk_window_get_origin(gdk_window, &x, &y);
      return ok(point(x * factor, y * factor));
    }
    case WindowOp::outerPosition: {
      GdkRectangle frame{0, 0, 0, 0};
      if (gdk_window) gdk_window_get_frame_extents(gdk_window, &frame);
      return ok(point(frame.x * factor, frame.y * factor));
    }
    case WindowOp::webviewSize:  // the web view fills its window
    case WindowOp::innerSize: {
      int width = 0, height = 0;
      if (gdk_window) {
        width = gdk_window_get_width(gdk_window);
        height = gdk_window_get_height(gdk_window);
      } else {
        gtk_window_get_size(window_, &width, &height);
      }
      return ok(size(width * factor, height * factor));
    }
    case WindowOp::outerSize: {
      GdkRectangle frame{0, 0, 0, 0};
      if (gdk_window)
        gdk_window_get_frame_extents(gdk_window, &frame);
      else
        gtk_window_get_size(window_, &frame.width, &frame.height);
      return ok(size(frame.width * factor, frame.height * factor));
    }
    case WindowOp::isFullscreen:
      return ok(bool(state_ & GDK_WINDOW_STATE_FULLSCREEN));
    case WindowOp::isMinimized:
      return ok(bool(state_ & GDK_WINDOW_STATE_ICONIFIED));
    case WindowOp::isMaximized:
      return ok(bool(state_ & GDK_WINDOW_STATE_MAXIMIZED));
    case WindowOp::isFocused:
      return ok(bool(gtk_window_is_active(window_)));
    case WindowOp::isDecorated:
      return ok(bool(gtk_window_get_decorated(window_)));
    case WindowOp::isResizable:
      return ok(bool(gtk_window_get_resizable(window_)));
    case WindowOp::isMaximizable:
      // Answered from the spec, as GTK 3 has no such property to ask for. The same goes for
      // isMinimizable, and for isAlwaysOnTop, which GTK can set but not read back.
      return ok(spec_.maximizable);
    case WindowOp::isMinimizable:
      return ok(spec_.minimizable);
    case WindowOp::isClosable:
      return ok(bool(gtk_window_get_deletable(window_)));
    case WindowOp::isVisible:
      return ok(bool(gtk_widget_get_visible(widget)));
    case WindowOp::isEnabled:
      return ok(bool(gtk_widget_get_sensitive(widget)));
    case WindowOp::isAlwaysOnTop:
      return ok(spec_.always_on_top);
    case WindowOp::title: {
      const char* title = gtk_window_get_title(window_);
      return ok(title ? title : "");
    }
    case WindowOp::theme: {
      gboolean prefer_dark = FALSE;
      gchar* theme_name = nullptr;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                   &theme_name, nullptr);
      // Either sign is enough: the application preference, or a theme name with a word that starts
      // with dark, such as Adwaita-dark.
      const bool dark = prefer_dark || (theme_name && g_str_match_string("dark", theme_name, FALSE));
      g_free(theme_name);
      return ok(dark ? "dark" : "light");
    }
    case WindowOp::currentMonitor: {
      return ok(gdk_window ? monitor_json(gdk_display_get_monitor_at_window(display, gdk_window)) : json(nullptr));
    }
    case WindowOp::primaryMonitor: {
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      // A display need not name a primary monitor, so the first one stands in; with no monitor at
      // all the answer is null.
      if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
      return ok(monitor_json(monitor));
    }
    case WindowOp::availableMonitors: {
      json list = json::array();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
      }
      return ok(list);
    }
    case WindowOp::monitorFromPoint: {
      const double x = args.at("x").get<double>(), y = args.at("y").get<double>();
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        const int f = gdk_monitor_get_scale_factor(monitor);
        // The point is in device pixels, so each monitor's area is scaled by its own factor. The
        // far edges are excluded: with two monitors 1920 wide side by side, x = 1920 belongs to
        // the second only. A point on no monitor gives null.
        if (x >= area.x * f && x < (area.x + area.width) * f && y >= area.y * f && y < (area.y + area.height) * f) {
          return ok(monitor_json(monitor));
        }
      }
      return ok(nullptr);
    }
    case WindowOp::cursorPosition: {
      int x = 0, y = 0;
      if (GdkDevice* pointer = pointer_device()) gdk_device_get_position(pointer, nullptr, &x, &y);
      // Scaled by this window's factor, not by that of the monitor under the pointer.
      return ok(point(x * factor, y * factor));
    }
    case WindowOp::webviewPosition:
      // The view fills its window, so its offset inside it is zero.
      return ok(point(0, 0));
    case WindowOp::listWindows:
    case WindowOp::listWebviews:
      break;  // answered by the shell, which knows every window
  }
  return CommandOutcome::failure("window operation answered by the shell");
}

}  // namespace nuvolet::gtk
