#include "picture_renewal.hpp"

#include <string>

namespace nuvolet::gtk {
namespace {

constexpr const char* kChannel = "nuvoletRenew";

// Runs in the page before its own scripts. Changes that cannot turn pixels transparent are not
// told apart: a renewal costs two paints of a page that came to rest.
constexpr const char* kWatchScript = R"JS((() => {
  // Told 150 ms after the last change, and at least every 500 ms while changes go on.
  let timer = 0, since = 0;
  const tell = () => {
    timer = 0;
    since = 0;
    window.webkit.messageHandlers.nuvoletRenew.postMessage(null);
  };
  const changed = () => {
    const now = performance.now();
    if (!since) since = now;
    clearTimeout(timer);
    timer = setTimeout(tell, Math.max(0, Math.min(150, since + 500 - now)));
  };
  new MutationObserver(changed).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  for (const type of ["transitionend", "transitioncancel", "animationend", "animationcancel"]) {
    addEventListener(type, changed, true);
  }
})();)JS";

}  // namespace

PictureRenewal::PictureRenewal(WebKitWebView* view, WebKitUserContentManager* content)
    : view_(view), content_(content) {
  WebKitUserScript* script = webkit_user_script_new(kWatchScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content_, kChannel);
  const std::string received = std::string("script-message-received::") + kChannel;
  g_signal_connect(content_, received.c_str(), G_CALLBACK(on_message), this);
  g_signal_connect(view_, "size-allocate", G_CALLBACK(on_allocated), this);
}

PictureRenewal::~PictureRenewal() {
  if (widen_source_) g_source_remove(widen_source_);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
}

void PictureRenewal::renew() {
  if (step_ != Step::idle) {
    again_ = true;
    return;
  }
  step_ = Step::narrowed;
  gtk_widget_set_margin_end(GTK_WIDGET(view_), 1);
}

void PictureRenewal::on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  static_cast<PictureRenewal*>(self)->renew();
}

// Each step ends when its size has reached the view (and through it the web process): the view
// narrowed is a pixel narrower than its container, widened as wide. The width is given back once
// GTK has finished the narrowed allocation.
void PictureRenewal::on_allocated(GtkWidget* view, GdkRectangle* allocation, gpointer self) {
  auto* r = static_cast<PictureRenewal*>(self);
  GtkWidget* container = gtk_widget_get_parent(view);
  if (!container) return;
  const int room = gtk_widget_get_allocated_width(container);
  if (r->step_ == Step::narrowed && allocation->width < room) {
    if (!r->widen_source_) r->widen_source_ = g_idle_add(on_widen, r);
  } else if (r->step_ == Step::widened && allocation->width >= room) {
    r->step_ = Step::idle;
    if (r->again_) {
      r->again_ = false;
      r->renew();
    }
  }
}

gboolean PictureRenewal::on_widen(gpointer self) {
  auto* r = static_cast<PictureRenewal*>(self);
  r->widen_source_ = 0;
  r->step_ = Step::widened;
  gtk_widget_set_margin_end(GTK_WIDGET(r->view_), 0);
  return G_SOURCE_REMOVE;
}

}  // namespace nuvolet::gtk
