// nuvolet-backend: the companion service on a loopback port.
#include <csignal>
#include <iostream>
#include <thread>

#include "http/http_server.hpp"

int main(int argc, char** argv) {
  std::string error;
  bool help = false;
  auto options = nuvolet::backend::parse_options(argc, argv, &error, &help);
  if (help) {
    std::cout << nuvolet::backend::kUsage;
    return 0;
  }
  if (!options) {
    std::cerr << "nuvolet-backend: " << error << "\n" << nuvolet::backend::kUsage;
    return 2;
  }

  // SIGINT and SIGTERM are taken by a watcher thread; every other thread has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    nuvolet::backend::BackendServer server(*options);
    int port = server.bind();
    std::thread watcher([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      std::cerr << "nuvolet-backend: stopping\n";
      server.stop();
    });
    std::cerr << "nuvolet-backend: listening on http://" << options->host << ":" << port << " (data in "
              << server.workspace().data_dir().string() << ")\n";
    server.run();
    if (watcher.joinable()) {
      // run() also returns when the socket fails; wake the watcher in that case.
      pthread_kill(watcher.native_handle(), SIGTERM);
      watcher.join();
    }
  } catch (const std::exception& e) {
    std::cerr << "nuvolet-backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
