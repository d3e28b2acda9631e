// The application's own backend: when nothing answers at the configured address and that address
// is on this machine, the shell starts the backend program as its child on the address's port,
// waits until it answers and stops it at exit. A backend that was already answering (started by
// the user) or a remote one is used as it is and never stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace nuvolet {

struct BackendAddress {
  std::string host;  // as written, without brackets
  int port = 0;
  std::string path;  // path prefix without the trailing slash ("" or "/companion")
  bool local = false;  // a loopback host: the shell may start the backend for it
};

// Parses an http URL; nullopt for other schemes or a malformed address.
std::optional<BackendAddress> parse_backend_address(std::string_view url);

enum class Answer {
  ours,     // GET <path>/health answers {"status":"ok"}
  other,    // something accepts connections but is not our backend
  nothing,  // no one listens
};

// Asks the address once; each step is bounded by `timeout`.
Answer probe_backend(const BackendAddress& address, std::chrono::milliseconds timeout);

// What became of the backend at start-up; `message` is the text for the user (empty when fine).
struct BackendStatus {
  // "starting" (the child runs but has not answered yet), "external", "started", "remote",
  // "disabled", "conflict", "failed"
  std::string state;
  std::string message;
  std::string url;
};

class LocalBackend {
 public:
  LocalBackend() = default;
  ~LocalBackend() { stop(); }
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  // Decides and acts (see the top of this file). `programs` are the backend programs to try, in
  // order (the first that exists is started). Blocks until the backend answers, the child dies or
  // `wait` has passed.
  BackendStatus ensure(std::string_view url, const std::vector<std::filesystem::path>& programs,
                       std::chrono::milliseconds wait = std::chrono::seconds(20));

  // The same decision on a thread of its own, so the caller goes on at once. `done` is called on
  // that thread with the outcome; stop() waits for it. The thread lives until stop(): the child's
  // end-with-the-parent signal follows the thread that started it.
  void ensure_in_background(std::string url, std::vector<std::filesystem::path> programs,
                            std::function<void(const BackendStatus&)> done,
                            std::chrono::milliseconds wait = std::chrono::seconds(20));

  // Stops the waiting and the child this object started (SIGTERM, then SIGKILL after a grace
  // period). Nothing happens when it started none.
  void stop();

  pid_t child() const { return child_; }

 private:
  pid_t child_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_requested_;
  std::thread waiter_;
};

// The backend programs to try for a shell at `self` (its own path): each of `relative` (separated
// by ':') resolved against the shell's folder.
std::vector<std::filesystem::path> backend_program_candidates(const std::filesystem::path& self,
                                                              std::string_view relative);

}  // namespace nuvolet
