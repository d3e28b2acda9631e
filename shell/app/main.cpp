// nuvolet: the desktop shell. Builds the static configuration, then hands over to the platform
// host, which creates the four windows and the tray and runs the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "nuvolet/app_config.hpp"
#include "nuvolet/assets.hpp"
#include "nuvolet/gtk/shell_app.hpp"
#include "nuvolet/start_secrets.hpp"

namespace {

struct StaticConfiguration {
  nuvolet::gtk::Options options;
  bool ok = false;
  const char* error = "";
};

void usage() {
  std::fprintf(stderr,
               "usage: nuvolet [--automation] [--web-process-per-window] [--no-backend]\n"
               "  --automation              let a WebDriver session (WebKitWebDriver) drive the windows\n"
               "  --no-backend              never start the backend, even when none answers\n"
               "  --web-process-per-window  give each window its own web process (for measurements)\n");
}

// Runs on a short-lived thread with an 8 MiB stack: reads the options and checks that the
// built-in asset table holds the document.
void* build_configuration(void* arg) {
  auto* config = static_cast<StaticConfiguration*>(arg);
  if (!nuvolet::find_asset_entry(nuvolet::builtin_assets(), "/index.html")) {
    config->error = "the built-in asset table holds no /index.html";
    return nullptr;
  }
  config->ok = true;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  StaticConfiguration config;
  // Before anything else runs: no process the shell launches inherits them.
  config.options.secrets = nuvolet::take_start_secrets();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") {
      config.options.automation = true;
    } else if (arg == "--no-backend") {
      config.options.start_backend = false;
    } else if (arg == "--web-process-per-window") {
      config.options.shared_web_process = false;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return nuvolet::kExitQuit;
    }
    // Other arguments (GTK's own among them) are left to the toolkit.
  }
  // WebDriver sessions drive the hidden windows' documents: under automation they load at start,
  // unless a test asks for the documents as a user gets them.
  if (config.options.automation) {
    const char* documents = std::getenv("NUVOLET_AUTOMATION_DOCUMENTS");
    config.options.documents_on_show = documents && std::string_view(documents) == "on-show";
  }

  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024) != 0 ||
      pthread_create(&thread, &attributes, build_configuration, &config) != 0) {
    std::fprintf(stderr, "error while running nuvolet application: cannot start the configuration thread\n");
    return nuvolet::kExitFatalStartup;
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  if (!config.ok) {
    std::fprintf(stderr, "the generated nuvolet configuration failed during creation: %s\n", config.error);
    return nuvolet::kExitFatalStartup;
  }

  if (!nuvolet::gtk::init_platform(&argc, &argv)) {
    std::fprintf(stderr, "error while running nuvolet application: cannot open the X11 display\n");
    return nuvolet::kExitFatalStartup;
  }
  return nuvolet::gtk::run(config.options, argv[0]);
}
