// The automation hook: with --automation, a WebDriver session (WebKitWebDriver) may drive the four
// web views. Each view is created controlled by automation, so every window is a window handle.
#pragma once

#include <functional>

#include <webkit2/webkit2.h>

namespace nuvolet::gtk {

// Allows automation on the context. When a session starts and asks for a browsing context, it is
// given `first_view()` (the character window's view, or the first live one); the other views are
// reachable through the session's window handles.
void enable_automation(WebKitWebContext* context, std::function<WebKitWebView*()> first_view);

}  // namespace nuvolet::gtk
