/*
 * Allows WebDriver sessions on a web context and supplies what they ask for. One heap record with
 * the view callback serves both signals: when a session starts, the context's handler tells it the
 * application's name and version, then connects its request for a view to the same record.
 */
#include "automation.hpp"

#include <cstdio>
#include <string>

#include "nuvolet/app_config.hpp"

namespace nuvolet::gtk {
namespace {

struct Hook {
  std::function<WebKitWebView*()> first_view;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Hook*>(data)->first_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string name(kIdentity.product_name);
  webkit_application_info_set_name(info, name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  const std::string version(kIdentity.version);
  // "1.4.2" gives 1, 4 and 2; numbers that are absent stay 0.
  std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void enable_automation(WebKitWebContext* context, std::function<WebKitWebView*()> first_view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  auto* hook = new Hook{std::move(first_view)};
  // This connection owns the hook and deletes it when it is dropped; the session's connection only
  // borrows it.
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started), hook,
                        [](gpointer data, GClosure*) { delete static_cast<Hook*>(data); }, GConnectFlags(0));
}

}  // namespace nuvolet::gtk
