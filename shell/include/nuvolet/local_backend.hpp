// The application's own backend: when nothing answers at the configured address and that address
// is on this machine, the shell starts the backend program as its child on the address's port,
// waits until it answers and stops it at exit. A backend that was already answering (started by
// the user) or a remote one is used as it is and never stopped.
//
// A service on this machine counts as ours only once it has proved that it holds the secret
// (nuvolet/common/health_proof.hpp): another program that answers GET /health (a local language
// model server, say) is never taken for it. When such a program holds the default address, our
// own service is started on the fallback address instead.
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
#include <utility>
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
  ours,     // GET <path>/health?nonce=N answers {"status":"ok","proof":P} with P proving `secret`
  other,    // something accepts connections but does not prove that it holds the secret
  nothing,  // no one listens
};

// Asks the address once with a fresh nonce; each step is bounded by `timeout`.
Answer probe_backend(const BackendAddress& address, std::string_view secret, std::chrono::milliseconds timeout);

// A loopback port that no one listens on now (the kernel's choice), or 0 when none can be had.
int free_loopback_port();

// What became of the backend at start-up; `message` is the text for the user (empty when fine).
struct BackendStatus {
  // "starting" (the child runs but has not answered yet), "external", "started", "remote",
  // "disabled", "conflict", "failed"
  std::string state;
  std::string message;
  std::string url;  // where the backend is: the configured address, or the fallback one
  // The service at `url` on this machine proved that it holds the secret.
  bool proven = false;
};

// What the shell asks of its backend at start-up.
struct BackendPlan {
  std::string url;     // the configured address
  std::string secret;  // what a service must prove it holds
  std::vector<std::filesystem::path> programs;  // backend programs to try, in order
  bool may_start = true;     // false: only wait for a service to prove itself ("disabled")
  std::string fallback_url;  // our own service's address when another program holds `url`; "" for none
  // Variables the child gets beside the shell's own environment (keys the shell keeps from WebKit).
  std::vector<std::pair<std::string, std::string>> child_environment;
};

class LocalBackend {
 public:
  LocalBackend() = default;
  ~LocalBackend() { stop(); }
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  // Decides and acts (see the top of this file); the first of `plan.programs` that exists is
  // started, its secret handed over on a pipe (--token-fd). Blocks until the backend answers, the
  // child dies or `wait` has passed. When the plan may not start anything and nothing answers,
  // answers "disabled" at once.
  BackendStatus ensure(const BackendPlan& plan, std::chrono::milliseconds wait = std::chrono::seconds(20));

  // The same decision on a thread of its own, so the caller goes on at once. `done` is called on
  // that thread with the outcome, and again when a "disabled" plan's address later proves itself;
  // stop() waits for it. The thread lives until stop(): the child's end-with-the-parent signal
  // follows the thread that started it.
  void ensure_in_background(BackendPlan plan, std::function<void(const BackendStatus&)> done,
                            std::chrono::milliseconds wait = std::chrono::seconds(20));

  // Stops the waiting and the child this object started (SIGTERM, then SIGKILL after a grace
  // period). Nothing happens when it started none.
  void stop();

  pid_t child() const { return child_; }

 private:
  // Starts the plan's program on `where` (whose URL is `url`) and waits for it to prove itself.
  BackendStatus start_and_wait(const BackendPlan& plan, const BackendAddress& where, const std::string& url,
                               std::chrono::milliseconds wait);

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
