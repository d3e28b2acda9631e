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
  // The page has its new size: the step of a renewal under way is done.
  addEventListener("resize", () => window.webkit.messageHandlers.nuvoletRenew.postMessage("resized"));
})();)JS";

// A step the page does not answer (a page that stopped, a size it never took) ends after this.
constexpr guint kStepMs = 500;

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
}

PictureRenewal::~PictureRenewal() {
  if (step_timer_) g_source_remove(step_timer_);
  g_signal_handlers_disconnect_by_data(content_, this);
}

void PictureRenewal::renew() {
  if (step_ != Step::idle) {
    again_ = true;
    return;
  }
  take_step(Step::narrowed);
}

// Each step ends when the page has taken the view's new size (so the web process paints the page
// whole at that size, into a new picture), not merely when GTK has allocated it: a narrowing and
// a widening that reached the web process together would leave its size, and the picture, as
// they were.
void PictureRenewal::take_step(Step step) {
  step_ = step;
  if (step_timer_) g_source_remove(step_timer_);
  step_timer_ = step == Step::idle ? 0 : g_timeout_add(kStepMs, on_step_timeout, this);
  gtk_widget_set_margin_end(GTK_WIDGET(view_), step == Step::narrowed ? 1 : 0);
}

void PictureRenewal::step_done() {
  if (step_ == Step::narrowed) {
    take_step(Step::widened);
  } else if (step_ == Step::widened) {
    take_step(Step::idle);
    if (again_) {
      again_ = false;
      renew();
    }
  }
}

void PictureRenewal::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* r = static_cast<PictureRenewal*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (jsc_value_is_string(value)) {
    r->step_done();  // "resized"
  } else {
    r->renew();
  }
}

gboolean PictureRenewal::on_step_timeout(gpointer self) {
  auto* r = static_cast<PictureRenewal*>(self);
  r->step_timer_ = 0;
  r->step_done();
  return G_SOURCE_REMOVE;
}

}  // namespace nuvolet::gtk
