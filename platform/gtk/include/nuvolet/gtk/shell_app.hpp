// Entry to the GTK host: builds the windows, the web views and the tray from the static
// configuration and runs the event loop until the application exits.
#pragma once

namespace nuvolet::gtk {

struct Options {
  // Lets a WebDriver session (WebKitWebDriver) drive the four web views. Never on by default.
  bool automation = false;
  // The four web views share one web process (each later view is related to the first).
  bool shared_web_process = true;
};

// Initialises GTK on the X11 backend. False when no X display can be opened.
bool init_platform(int* argc, char*** argv);

// Creates the four windows in order, then runs the start-up action (the tray), then the event loop.
// Answers the process exit code: 0 after a quit or when the last window is gone,
// 101 when the start-up fails (the reason is written to standard error).
int run(const Options& options);

}  // namespace nuvolet::gtk
