// Entry to the GTK host: one application per session (the unique id on the session bus), whose
// first instance starts the backend when needed, builds the windows, the web views and the tray
// from the static configuration and runs the event loop until the application exits.
#pragma once

#include <filesystem>
#include <vector>

#include "nuvolet/start_secrets.hpp"

namespace nuvolet::gtk {

struct Options {
  // Lets a WebDriver session (WebKitWebDriver) drive the four web views. Never on by default.
  bool automation = false;
  // The four web views share one web process (each later view is related to the first).
  bool shared_web_process = true;
  // The hidden windows' documents load when each window is first shown, so that until then they
  // cost the web process neither memory nor start-up work; false loads them all once the
  // character has been drawn (a WebDriver session drives hidden windows, so automation does).
  bool documents_on_show = true;
  // Starts the backend as a child when none answers at a local configured address.
  bool start_backend = true;
  // The backend programs to try, in order; when empty, the ones beside this program (installed
  // under ../libexec/nuvolet/, or in the build tree).
  std::vector<std::filesystem::path> backend_programs;
  // The secrets taken out of the environment at start (take_start_secrets).
  StartSecrets secrets;
};

// Initialises GTK on the X11 backend. False when no X display can be opened.
bool init_platform(int* argc, char*** argv);

// The first instance creates the four windows in order, then runs the start-up action (the tray),
// then the event loop. A later instance asks the first to show its character window and ends.
// Answers the process exit code: 0 after a quit (the menu, SIGTERM, SIGINT), when the last window
// is gone, or for a later instance; 101 when the start-up fails (the reason is written to
// standard error).
int run(const Options& options, const char* program_name = "nuvolet");

}  // namespace nuvolet::gtk
