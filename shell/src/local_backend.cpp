/*
 * Finds a backend on a loopback address or starts one, and accepts it only when it proves that it
 * knows the shared secret. ensure() probes the planned address: a proven service is used as it is,
 * a stranger leads to the fallback address or a conflict, and silence leads to start_and_wait().
 * That method forks the program, passes the secret through a pipe and probes until the proof
 * arrives. ensure_in_background() does this on waiter_, and stop() joins that thread before it
 * ends child_.
 */
#include "nuvolet/local_backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "nuvolet/common/backend_token.hpp"
#include "nuvolet/common/health_proof.hpp"
#include "nuvolet/common/loopback.hpp"

namespace nuvolet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The number is also told to the child with --token-fd. It is the first after standard error, so
// the child can close everything above it in one sweep.
constexpr int kSecretFd = 3;

// Closes its descriptor on every return path of the functions below; a negative one means there is
// nothing to close.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on each round, so a signal that interrupts poll() doesn't
    // extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // True also when poll() reports an error or hang-up; the caller's next socket call finds out
    // which.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Connects without blocking past the deadline. -1 when refused or unreachable.
int connect_to(const BackendAddress& address, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int connected = -1;
  for (addrinfo* a = found; a && connected < 0; a = a->ai_next) {
    // The socket stays non-blocking after the connect, which is why probe_backend() has to handle
    // EAGAIN.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = fd;
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Becoming writable only means that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    if (errno == EINPROGRESS && wait_for(fd, POLLOUT, deadline) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      connected = fd;
      break;
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  return connected;
}

// "HTTP/1.x 200 ..." then headers, a blank line and the JSON body, whose proof must be the one
// for this nonce at this port.
bool health_proves(const std::string& response, std::string_view secret, int port, std::string_view nonce) {
  // The status code sits at index 9, after the nine characters of "HTTP/1.x ", so at least 12 are
  // needed.
  if (response.size() < 12 || !response.starts_with("HTTP/1.") || response.compare(9, 3, "200") != 0) return false;
  const auto body_at = response.find("\r\n\r\n");
  if (body_at == std::string::npos) return false;
  const auto body = nlohmann::json::parse(response.substr(body_at + 4), nullptr, false);
  if (!body.is_object() || body.value("status", nlohmann::json()) != "ok") return false;
  const auto proof = body.find("proof");
  return proof != body.end() && proof->is_string() &&
         common::health_proof_matches(proof->get<std::string>(), secret, port, nonce);
}

// Runs in the forked child, so it only makes async-signal-safe calls: everything it needs
// (`argv`, `envp`, `max_fd`) was prepared before the fork. The secret's pipe becomes descriptor 3.
[[noreturn]] void child_exec(char* const* argv, char* const* envp, int secret_fd, pid_t parent, int max_fd) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(0);  // the shell died before the line above took effect
  // If the pipe already is descriptor 3, dup2() would do nothing and leave close-on-exec set, and
  // the secret would be gone after execve(). The flag is cleared by hand then; a real dup2() copy
  // starts without it.
  if (secret_fd == kSecretFd) {
    if (::fcntl(kSecretFd, F_SETFD, 0) != 0) _exit(127);
  } else if (::dup2(secret_fd, kSecretFd) != kSecretFd) {
    _exit(127);
  }
  // The shell's own descriptors (its display connection, bus, web processes' sockets) stay with
  // the shell: only standard input, output and error and the secret's pipe are handed on.
  if (::close_range(kSecretFd + 1, ~0U, 0) != 0) {
    // For kernels without close_range(): the numbers are closed one by one.
    for (int fd = kSecretFd + 1; fd < max_fd; ++fd) ::close(fd);
  }
  execve(argv[0], argv, envp);
  // _exit() skips the exit handlers and stdio buffers copied from the shell. The parent sees this
  // as exit code 127.
  _exit(127);
}

// A pipe whose read end holds the secret (and its end): the child reads it from descriptor 3.
// -1 when it cannot be made.
int secret_pipe(std::string_view secret) {
  int ends[2];
  // Close-on-exec keeps both ends out of any other program the shell starts meanwhile;
  // child_exec() lifts it for the read end alone.
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  const std::string text = std::string(secret) + "\n";  // far below a pipe's buffer
  const bool written = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(ends[1]);
  if (!written) {
    ::close(ends[0]);
    return -1;
  }
  return ends[0];
}

std::string port_text(const BackendAddress& address) { return std::to_string(address.port); }

}  // namespace

std::optional<BackendAddress> parse_backend_address(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  BackendAddress address;
  address.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (const auto cut = address.path.find_first_of("?#"); cut != std::string::npos) address.path.resize(cut);
  while (!address.path.empty() && address.path.back() == '/') address.path.pop_back();
  // Otherwise "user@localhost" would be taken as the host name.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    // Without a colon the position is npos, and substr() takes the whole authority.
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (address.host.empty()) return std::nullopt;
  address.port = 80;
  if (!port.empty()) {
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars() stops at the first character that is no digit, so "80x" parses as 80; the test
    // of the end position refuses it.
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return std::nullopt;
    address.port = value;
  }
  address.local = common::is_loopback_host(address.host);
  return address;
}

// Answer::nothing means that no connection was made, so the port looks free to start on. Once
// connected, anything short of a valid proof is Answer::other, a timeout included. Connecting,
// sending and receiving share one deadline.
Answer probe_backend(const BackendAddress& address, std::string_view secret, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Socket socket(connect_to(address, deadline));
  if (socket.fd() < 0) return Answer::nothing;
  // A host with a colon is an IPv6 address, which needs its brackets back in the Host header.
  const std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  const std::string nonce = common::fresh_health_nonce();
  // With HTTP/1.0 and "Connection: close" the end of the stream marks the end of the body, so the
  // reader needs no length or chunk handling. The path has no trailing slash, so "/health" can be
  // appended directly.
  const std::string request = "GET " + address.path + "/health?nonce=" + nonce + " HTTP/1.0\r\nHost: " + host + ":" +
                              port_text(address) + "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_for(socket.fd(), POLLOUT, deadline)) return Answer::other;
    // MSG_NOSIGNAL turns a closed connection into an error; the default SIGPIPE would end the
    // shell.
    const ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0 && errno != EAGAIN && errno != EINTR) return Answer::other;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[4096];
  // Bounds what a stranger on the port can make the shell store. On a timeout or error the loop
  // ends too, and whatever has arrived is judged.
  while (response.size() < 64 * 1024) {
    if (!wait_for(socket.fd(), POLLIN, deadline)) break;
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    response.append(buffer, static_cast<std::size_t>(n));
  }
  return health_proves(response, secret, address.port, nonce) ? Answer::ours : Answer::other;
}

int free_loopback_port() {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The port in the address is still 0, so the kernel picks a free one and getsockname() reads it
  // back. The socket closes on return: the number is not reserved for the caller.
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

// Splits a colon-separated list and keeps its order, which is the order of preference in
// start_and_wait(). For self "/opt/app/bin/shell", "../lib/b::b" gives "/opt/app/lib/b" and
// "/opt/app/bin/b"; the empty item is skipped.
std::vector<fs::path> backend_program_candidates(const fs::path& self, std::string_view relative) {
  std::vector<fs::path> out;
  const fs::path folder = self.parent_path();
  while (!relative.empty()) {
    const auto colon = relative.find(':');
    const std::string_view item = relative.substr(0, colon);
    if (!item.empty()) out.push_back((folder / std::string(item)).lexically_normal());
    if (colon == std::string_view::npos) break;
    relative.remove_prefix(colon + 1);
  }
  return out;
}

namespace {

std::string conflict_text(const std::string& port) { return "端口 " + port + " 已被其他程序占用，伙伴服务无法启动"; }

}  // namespace

BackendStatus LocalBackend::ensure(const BackendPlan& plan, std::chrono::milliseconds wait) {
  BackendStatus status{.state = "", .message = "", .url = plan.url};
  const auto address = parse_backend_address(plan.url);
  // An address that can't be parsed or isn't loopback is neither probed nor started.
  if (!address || !address->local) {
    status.state = "remote";
    return status;
  }
  const Answer first = probe_backend(*address, plan.secret, std::chrono::milliseconds(1500));
  if (first == Answer::ours) {
    // "disabled" together with proven means that a service is there although none may be started;
    // ensure_in_background() then has nothing to watch for.
    status.state = plan.may_start ? "external" : "disabled";
    status.proven = true;
    return status;
  }
  const std::string port = port_text(*address);
  if (first == Answer::other) {
    // Another program holds the address: our own service goes to the fallback one, unless the
    // user named this address (or nothing may be started).
    const auto fallback = parse_backend_address(plan.fallback_url);
    // A fallback that can't be parsed or isn't loopback counts as none, and the conflict is
    // reported.
    if (plan.may_start && fallback && fallback->local) {
      std::fprintf(stderr,
                   "nuvolet: port %s is in use by a program that is not the Nuvolet backend (it does not prove the "
                   "secret); the backend is started at %s instead\n",
                   port.c_str(), plan.fallback_url.c_str());
      // The status then carries the fallback URL, so callers must take the address from the status
      // and not from the plan.
      return start_and_wait(plan, *fallback, plan.fallback_url, wait);
    }
    status.state = "conflict";
    status.message = conflict_text(port);
    std::fprintf(stderr,
                 "nuvolet: port %s is in use by a program that is not the Nuvolet backend; no backend is started "
                 "(free the port or set NUVOLET_BACKEND_URL to another address)\n",
                 port.c_str());
    return status;
  }
  if (!plan.may_start) {
    status.state = "disabled";
    return status;
  }
  return start_and_wait(plan, *address, plan.url, wait);
}

BackendStatus LocalBackend::start_and_wait(const BackendPlan& plan, const BackendAddress& where,
                                           const std::string& url, std::chrono::milliseconds wait) {
  BackendStatus status{.state = "", .message = "", .url = url};
  const std::string port = port_text(where);
  const fs::path* program = nullptr;
  for (const auto& p : plan.programs) {
    if (::access(p.c_str(), X_OK) == 0) {
      program = &p;
      break;
    }
  }
  if (!program) {
    status.state = "failed";
    status.message = "找不到伙伴服务程序";
    std::fprintf(stderr, "nuvolet: no backend answers at %s and the backend program was not found\n", url.c_str());
    return status;
  }
  const std::string program_text = program->string();
  std::vector<std::string> args{program_text, "--host", where.host == "localhost" ? "127.0.0.1" : where.host,
                                "--port", port, "--token-fd", std::to_string(kSecretFd)};
  // Holds pointers into args, so it is filled only once args is complete: growing that vector
  // could move the strings. envp depends on variables in the same way.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The shell's environment (the secrets already taken out of it) and what the backend needs.
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(plan.child_environment.begin(), plan.child_environment.end(),
                                      [&](const auto& v) { return v.first == name; });
    // Names the plan sets are left out here so that none appears twice. The token variable is not
    // inherited, as the child gets the secret through the pipe.
    if (!replaced && name != common::kBackendTokenVariable) variables.emplace_back(entry);
  }
  for (const auto& [name, value] : plan.child_environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  rlimit files{};
  // Read before the fork for the child's closing loop. The cap of 1048576 keeps that loop bounded
  // under a huge limit.
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                         : 65536;
  const int secret_fd = secret_pipe(plan.secret);
  const pid_t parent = ::getpid();
  // A failed pipe skips the fork and shares its error branch.
  const pid_t pid = secret_fd < 0 ? -1 : ::fork();
  if (pid < 0) {
    const int error = errno;
    if (secret_fd >= 0) ::close(secret_fd);
    status.state = "failed";
    status.message = "伙伴服务无法启动";
    std::fprintf(stderr, "nuvolet: cannot start the backend: %s\n", std::strerror(error));
    return status;
  }
  if (pid == 0) child_exec(argv.data(), envp.data(), secret_fd, parent, max_fd);
  ::close(secret_fd);
  // Overwrites the previous pid, so an earlier child must have been stopped by now;
  // ensure_in_background() calls stop() for that.
  child_ = pid;
  std::fprintf(stderr, "nuvolet: started the backend (%s, pid %d) on port %s\n", program_text.c_str(),
               static_cast<int>(pid), port.c_str());

  const auto deadline = Clock::now() + wait;
  for (;;) {
    int exit_status = 0;
    if (::waitpid(child_, &exit_status, WNOHANG) == child_) {
      // waitpid() has reaped the child and its pid may be reused, so stop() must not signal it any
      // more.
      child_ = -1;
      // It may have lost the port to someone else in between.
      const bool taken = probe_backend(where, plan.secret, std::chrono::milliseconds(1000)) == Answer::other;
      status.state = taken ? "conflict" : "failed";
      status.message = taken ? conflict_text(port) : "伙伴服务启动失败";
      std::fprintf(stderr, "nuvolet: the backend ended at start-up (%s %d)%s\n",
                   WIFEXITED(exit_status) ? "exit code" : "signal",
                   WIFEXITED(exit_status) ? WEXITSTATUS(exit_status) : WTERMSIG(exit_status),
                   taken ? "; its port is in use by another program" : "");
      return status;
    }
    if (probe_backend(where, plan.secret, std::chrono::milliseconds(500)) == Answer::ours) {
      status.state = "started";
      status.proven = true;
      return status;
    }
    if (stopping_) {
      status.state = "failed";
      return status;  // the shell is quitting: stop() ends the child next
    }
    // Comes after the probe, so even a wait of zero asks the backend once.
    if (Clock::now() > deadline) {
      status.state = "failed";
      status.message = "伙伴服务没有响应";
      std::fprintf(stderr, "nuvolet: the backend started but does not answer at %s\n", url.c_str());
      return status;  // left running: it may still come up, and stop() ends it at exit
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

void LocalBackend::ensure_in_background(BackendPlan plan, std::function<void(const BackendStatus&)> done,
                                        std::chrono::milliseconds wait) {
  // Ends an earlier thread and its child first; assigning to a std::thread that is still joinable
  // would terminate the program.
  stop();
  waiter_ = std::thread([this, plan = std::move(plan), done = std::move(done), wait] {
    BackendStatus status = ensure(plan, wait);
    // Runs on the waiter thread, and a second time if a watched service proves itself later. It
    // must not call stop(), which would join the thread from within itself.
    if (done) done(status);
    // Nothing is started for this plan: the address is asked again now and then until a service
    // there proves itself (one the user starts later).
    const auto address = parse_backend_address(plan.url);
    const bool watch = status.state == "disabled" && !status.proven && address && address->local;
    std::unique_lock lock(stop_mutex_);
    while (watch && !stopping_) {
      if (stop_requested_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_.load(); })) break;
      // The probe can take a second, and stop() needs this mutex to set stopping_.
      lock.unlock();
      const bool proven = probe_backend(*address, plan.secret, std::chrono::milliseconds(1000)) == Answer::ours;
      lock.lock();
      if (proven) {
        status.proven = true;
        if (done) done(status);
        break;
      }
    }
    // The thread stays until stop() even with nothing left to do. Linux sends the PR_SET_PDEATHSIG
    // signal when the thread that forked ends, so returning here would send SIGTERM to a backend
    // that has just started.
    stop_requested_.wait(lock, [this] { return stopping_.load(); });
  });
}

void LocalBackend::stop() {
  if (waiter_.joinable()) {
    {
      // Setting the flag under the mutex keeps the waiter from missing the wake-up between testing
      // stopping_ and going to sleep.
      const std::lock_guard lock(stop_mutex_);
      stopping_ = true;
    }
    stop_requested_.notify_all();
    waiter_.join();
    // Cleared after the join so that a later ensure_in_background() can run.
    stopping_ = false;
  }
  // Also guards kill(), where 0 or -1 would address a whole group of processes.
  if (child_ <= 0) return;
  ::kill(child_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    int exit_status = 0;
    const pid_t done = ::waitpid(child_, &exit_status, WNOHANG);
    // ECHILD means there is no such child left to wait for.
    if (done == child_ || (done < 0 && errno == ECHILD)) break;
    // After five seconds SIGTERM is taken as ignored. SIGKILL can't be, so the blocking waitpid()
    // that follows can reap the child.
    if (Clock::now() > deadline) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, &exit_status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child_ = -1;
}

}  // namespace nuvolet
