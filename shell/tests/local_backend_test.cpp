/*
 * Tests how the shell finds, proves, starts and stops its backend. A probe sends a fresh nonce and
 * accepts only a listener that returns the proof for the shared secret, the port and that nonce.
 * Depending on the answer, LocalBackend uses the service, reports a conflict, moves to a fallback
 * address or starts a program and waits for it to prove itself. The tests play both sides:
 * FixedServer answers on a loopback port, and small shell scripts stand in for the program. In the
 * start-up tests the script never answers, so a FixedServer opened later on the same port decides
 * when the backend is ready.
 */
#include "nuvolet/local_backend.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nuvolet/common/health_proof.hpp"

namespace nuvolet {
namespace {

using namespace std::chrono_literals;

TEST(BackendAddress, ParsesHostPortPathAndLocality) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
    bool local;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true, "127.0.0.1", 8080, "", true},
      {"http://127.0.0.1:8080/", true, "127.0.0.1", 8080, "", true},
      {"http://localhost:9000/companion/", true, "localhost", 9000, "/companion", true},
      {"http://127.8.9.10:1/x?y#z", true, "127.8.9.10", 1, "/x", true},
      {"http://[::1]:8123", true, "::1", 8123, "", true},
      {"http://example.test", true, "example.test", 80, "", false},
      {"http://192.168.1.5:8080", true, "192.168.1.5", 8080, "", false},
      {"http://128.0.0.1:8080", true, "128.0.0.1", 8080, "", false},
      {"https://127.0.0.1:8080", false, "", 0, "", false},
      {"http://127.0.0.1:0", false, "", 0, "", false},
      {"http://127.0.0.1:70000", false, "", 0, "", false},
      {"http://127.0.0.1:80a", false, "", 0, "", false},
      {"http://user@127.0.0.1:8080", false, "", 0, "", false},
      {"http://:8080", false, "", 0, "", false},
      {"not a url", false, "", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto a = parse_backend_address(c.url);
    ASSERT_EQ(a.has_value(), c.ok);
    // A refused address has no fields to compare.
    if (!a) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->path, c.path);
    EXPECT_EQ(a->local, c.local);
  }
}

// plan_for gives this secret to the shell's side and proving uses it by default on the server's
// side, so the two agree unless a test passes another.
constexpr const char* kSecret = "the-secret-of-these-tests-0123";

// The nonce of a health request ("GET /health?nonce=N HTTP/1.0 ..."), or "".
std::string nonce_of(const std::string& request) {
  // For "GET /health?nonce=ab HTTP/1.0", "nonce=" starts at 12 and the next space is at 20, which
  // leaves 20 - 12 - 6 = 2 characters. With no space or & after it, the rest of the request is
  // taken.
  const auto at = request.find("nonce=");
  if (at == std::string::npos) return {};
  const auto end = request.find_first_of(" &", at);
  return request.substr(at + 6, end - at - 6);
}

// A loopback listener answering every connection with one response, made from the request by
// `respond` (it gets the request and the port), or a fixed one.
class FixedServer {
 public:
  using Respond = std::function<std::string(const std::string& request, int port)>;
  explicit FixedServer(std::string response, int port = 0)
      : FixedServer(Respond([response](const std::string&, int) { return response; }), port) {}
  // The socket is bound and listening before the thread starts, so once the constructor returns
  // the port is known and connections queue up even if accept has not been reached. Port 0 lets
  // the system choose one, which getsockname then reads back.
  explicit FixedServer(Respond respond, int port = 0) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Allows binding a port that was in use moments ago, as happens when a test takes the number
    // from unused_port and opens its own server there later.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        // accept returns with an error when the destructor shuts the socket down. A connection
        // that slips in while stopping is closed without an answer.
        if (client < 0 || stopping_) {
          if (client >= 0) ::close(client);
          return;
        }
        char buffer[2048];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        // A failed read gives -1 and a closed peer 0; both are recorded as an empty request, so a
        // negative number never becomes a size.
        const std::string request(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        {
          // The test thread may ask for the requests while this thread adds one. The lock ends
          // before respond_ runs, so a slow answer does not hold up the reader.
          const std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        // An empty response sends nothing and just closes the connection, which is the "silence"
        // case. MSG_NOSIGNAL stops a client that has already gone from ending the test process
        // with SIGPIPE.
        const std::string response = respond_(request, port_);
        (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~FixedServer() {
    // The flag is set before the shutdown wakes accept, so the thread sees it and returns. The
    // join must come before the members go, since the thread uses them, and destroying a running
    // std::thread would end the process.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    // Hands out a copy, so the caller can walk it while the server goes on recording.
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Respond respond_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Our backend's health answer: the proof of `secret` for the request's nonce at this port.
FixedServer::Respond proving(std::string secret = kSecret) {
  // The secret is captured by value because the function returned here outlives the parameter. The
  // port is the one the server really listens on and not one claimed by the request.
  return [secret](const std::string& request, int port) {
    const std::string nonce = nonce_of(request);
    const nlohmann::json body{{"status", "ok"}, {"proof", common::health_proof(secret, port, nonce)}};
    return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + body.dump();
  };
}

// Sets just the address, secret and programs; the permission to start, the fallback address and
// the child's environment keep their defaults until a test changes them.
BackendPlan plan_for(std::string url, std::vector<std::filesystem::path> programs) {
  BackendPlan plan;
  plan.url = std::move(url);
  plan.secret = kSecret;
  plan.programs = std::move(programs);
  return plan;
}

// Opens a listener on a port chosen by the system and closes it on return. The number is then free
// but not reserved, so it should be used soon.
int unused_port() {
  FixedServer closed("");
  return closed.port();
}

// Only a service that proves the secret for this probe's nonce at this port is ours: a language
// model server's {"status":"ok"} is not, nor a proof for another secret, nonce or port, and the
// secret itself never goes out.
TEST(BackendProbe, TellsOurBackendFromOtherListenersAndSilence) {
  // Builds a valid proof with one input wrong: the secret, the port (shifted by port_shift) or the
  // nonce (64 letters a instead of the one sent). Each case thus shows that this input is really
  // part of the check.
  const auto proof_for = [](std::string secret, int port_shift, bool same_nonce) {
    return FixedServer::Respond([=](const std::string& request, int port) {
      const std::string nonce = same_nonce ? nonce_of(request) : std::string(64, 'a');
      return "HTTP/1.1 200 OK\r\n\r\n" +
             nlohmann::json{{"status", "ok"}, {"proof", common::health_proof(secret, port + port_shift, nonce)}}.dump();
    });
  };
  const auto fixed = [](std::string response) {
    return FixedServer::Respond([response](const std::string&, int) { return response; });
  };
  const struct {
    const char* what;
    FixedServer::Respond respond;
    Answer expected;
  } cases[] = {
      {"our backend", proving(), Answer::ours},
      {"a language model server", fixed("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\"}"),
       Answer::other},
      {"a proof for another secret", proof_for("another-secret-0123456789", 0, true), Answer::other},
      {"a proof relayed from another port", proof_for(kSecret, 1, true), Answer::other},
      {"a proof replayed for another nonce", proof_for(kSecret, 0, false), Answer::other},
      {"a proof that is no text", fixed("HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\",\"proof\":7}"), Answer::other},
      {"a web page", fixed("HTTP/1.1 200 OK\r\n\r\n<html>hello</html>"), Answer::other},
      {"not found", fixed("HTTP/1.1 404 Not Found\r\n\r\n{\"status\":\"ok\"}"), Answer::other},
      {"another protocol", fixed("SSH-2.0-OpenSSH_9.2\r\n"), Answer::other},
      {"silence", fixed(""), Answer::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FixedServer server(c.respond);
    EXPECT_EQ(probe_backend(*parse_backend_address(server.url()), kSecret, 1000ms), c.expected);
    for (const std::string& request : server.requests()) {
      // The probe runs with the real secret, so finding it in a request would mean that any
      // program on the port could learn it.
      EXPECT_EQ(request.find(kSecret), std::string::npos);
      EXPECT_TRUE(common::valid_health_nonce(nonce_of(request))) << request;
    }
  }
  // A port where nobody listens is told apart from a listener that says nothing: the first is
  // Answer::nothing, the second Answer::other.
  const int port = unused_port();
  EXPECT_EQ(probe_backend(*parse_backend_address("http://127.0.0.1:" + std::to_string(port)), kSecret, 1000ms),
            Answer::nothing);
}

TEST(LocalBackend, UsesWhatAnswersAndStartsNothingWhereItMustNot) {
  LocalBackend backend;
  // This program cannot be started, so "failed" further down shows that a start was tried, while
  // the other states are reached without one.
  const std::vector<std::filesystem::path> no_program{"/nonexistent/nuvolet-backend"};

  FixedServer ours(proving());
  const BackendStatus external = backend.ensure(plan_for(ours.url(), no_program));
  EXPECT_EQ(external.state, "external");
  EXPECT_TRUE(external.proven);

  FixedServer other("HTTP/1.0 200 OK\r\n\r\n{\"status\":\"ok\"}");
  const BackendStatus conflict = backend.ensure(plan_for(other.url(), no_program));
  EXPECT_EQ(conflict.state, "conflict");
  EXPECT_FALSE(conflict.proven);
  EXPECT_NE(conflict.message.find(std::to_string(other.port())), std::string::npos) << conflict.message;

  EXPECT_EQ(backend.ensure(plan_for("http://example.test:8080", no_program)).state, "remote");
  EXPECT_EQ(backend.ensure(plan_for("http://127.0.0.1:" + std::to_string(unused_port()), no_program)).state, "failed");
  BackendPlan disabled = plan_for("http://127.0.0.1:" + std::to_string(unused_port()), no_program);
  disabled.may_start = false;
  EXPECT_EQ(backend.ensure(disabled).state, "disabled");
  // may_start forbids starting a program, not using one: a service that proves itself is still
  // accepted.
  disabled.url = ours.url();
  EXPECT_TRUE(backend.ensure(disabled).proven);
  // One LocalBackend served all the calls above, so this covers each of them.
  EXPECT_EQ(backend.child(), -1);
}

// A backend program that starts but does not answer: the test answers in its place when it chooses.
class SilentProgram {
 public:
  SilentProgram() {
    // mkdtemp writes the final name into its argument, so this has to be an array that can be
    // changed.
    char folder[] = "/tmp/nuvolet-backend-XXXXXX";
    folder_ = ::mkdtemp(folder);
    path_ = folder_ / "nuvolet-backend";
    std::FILE* f = std::fopen(path_.c_str(), "w");
    // The arguments are written before the .started mark, so once wait_started returns true they
    // can be read. exec turns the shell into sleep under the same process id, so ending the child
    // leaves no separate sleep behind.
    std::fputs("#!/bin/sh\necho \"$@\" > \"$0.args\"\ntouch \"$0.started\"\nexec sleep 60\n", f);
    std::fclose(f);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~SilentProgram() { std::filesystem::remove_all(folder_); }
  const std::filesystem::path& path() const { return path_; }
  std::string arguments() const {
    std::ifstream in(path_.string() + ".args");
    std::string line;
    std::getline(in, line);
    return line;
  }
  // Waits until the program has been started (bounded, so a broken start fails the test).
  bool wait_started() const {
    // 3000 rounds of 20 ms give the program about a minute to start.
    for (int i = 0; i < 3000; ++i) {
      if (std::filesystem::exists(path_.string() + ".started")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// Carries the status from the thread that reports it to the test. wait returns an empty value
// after 60 seconds, so a report that never comes fails the test instead of hanging it.
struct Outcome {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<BackendStatus> status;

  void set(const BackendStatus& s) {
    const std::lock_guard lock(mutex);
    status = s;
    changed.notify_all();
  }
  std::optional<BackendStatus> wait() {
    std::unique_lock lock(mutex);
    // The condition is checked before sleeping as well, so a status set before wait was called is
    // not missed.
    changed.wait_for(lock, 60s, [&] { return status.has_value(); });
    return status;
  }
  bool settled() {
    const std::lock_guard lock(mutex);
    return status.has_value();
  }
};

TEST(LocalBackend, StartsInTheBackgroundAndReportsOnceTheBackendAnswers) {
  SilentProgram program;
  const int port = unused_port();
  LocalBackend backend;
  Outcome outcome;
  backend.ensure_in_background(plan_for("http://127.0.0.1:" + std::to_string(port), {program.path()}),
                               [&](const BackendStatus& s) { outcome.set(s); });
  // Nothing can answer before the server below exists, so a caller that was held until the
  // backend answered would only get here once the wait had failed.
  EXPECT_FALSE(outcome.settled());
  ASSERT_TRUE(program.wait_started());
  // From here on the port answers with a valid proof. It is opened only after the program has
  // started, because otherwise the first probe would find a backend already running and start
  // nothing.
  FixedServer answer(proving(), port);
  const auto status = outcome.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, "started");
  EXPECT_TRUE(status->proven);
  const pid_t child = backend.child();
  ASSERT_GT(child, 0);
  // The child outlives the start-up: it ends with the shell, not with the thread that started it.
  std::this_thread::sleep_for(300ms);
  int exit_status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs; an ended child would give its
  // process id.
  EXPECT_EQ(::waitpid(child, &exit_status, WNOHANG), 0) << "the backend ended after it had answered";
  backend.stop();
  EXPECT_EQ(backend.child(), -1);
}

TEST(LocalBackend, StopEndsTheWaitForABackendThatNeverAnswers) {
  SilentProgram program;
  LocalBackend backend;
  Outcome outcome;
  backend.ensure_in_background(plan_for("http://127.0.0.1:" + std::to_string(unused_port()), {program.path()}),
                               [&](const BackendStatus& s) { outcome.set(s); }, 600s);
  // The wait may last 600 seconds, so only stop can end it within the test. The outcome is checked
  // straight afterwards without waiting, which means that stop must not return before the report
  // has been delivered.
  backend.stop();
  ASSERT_TRUE(outcome.settled());
  EXPECT_EQ(outcome.status->state, "failed");
  EXPECT_EQ(backend.child(), -1);
}

// Another program answering health checks on the default address: our own service is started on
// the fallback address instead and only that one, once proven, is the backend. An address the user
// named stays a conflict.
TEST(LocalBackend, AnotherProgramOnTheDefaultAddressSendsOurServiceToTheFallback) {
  FixedServer llama("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\"}");
  SilentProgram program;
  const int fallback_port = free_loopback_port();
  ASSERT_GT(fallback_port, 0);
  BackendPlan plan = plan_for(llama.url(), {program.path()});
  // A fallback address is what permits the move to another port; with it empty, the same situation
  // is a conflict, as the end of this test shows.
  plan.fallback_url = "http://127.0.0.1:" + std::to_string(fallback_port);
  LocalBackend backend;
  Outcome outcome;
  backend.ensure_in_background(plan, [&](const BackendStatus& s) { outcome.set(s); });
  ASSERT_TRUE(program.wait_started());
  // The fallback port gives the proof while the default address keeps giving its plain answer, so
  // "started" can come only from the fallback.
  FixedServer answer(proving(), fallback_port);
  const auto status = outcome.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, "started");
  EXPECT_EQ(status->url, plan.fallback_url);
  EXPECT_TRUE(status->proven);
  // The child is told the fallback port and not the one in plan.url. The secret is absent from the
  // arguments, which other users of the machine could read; only the number of the descriptor
  // carrying it is given.
  EXPECT_EQ(program.arguments(), "--host 127.0.0.1 --port " + std::to_string(fallback_port) + " --token-fd 3");
  backend.stop();
  for (const std::string& request : llama.requests()) EXPECT_EQ(request.find(kSecret), std::string::npos);

  plan.fallback_url.clear();  // the user named the address
  // A new object, so that child() being -1 cannot be the result of the stop above.
  LocalBackend named;
  const BackendStatus conflict = named.ensure(plan);
  EXPECT_EQ(conflict.state, "conflict");
  EXPECT_EQ(named.child(), -1);
}

TEST(LocalBackend, AChildThatEndsAtOnceIsAFailureNotAHang) {
  LocalBackend backend;
  const auto started = std::chrono::steady_clock::now();
  const BackendStatus status =
      backend.ensure(plan_for("http://127.0.0.1:" + std::to_string(unused_port()), {"/bin/false"}), 10s);
  EXPECT_EQ(status.state, "failed");
  EXPECT_FALSE(status.message.empty());
  EXPECT_EQ(backend.child(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The backend child gets the arguments it is meant to and none of the shell's descriptors beyond
// standard input, output and error (a descriptor the shell opened without close-on-exec included).
TEST(LocalBackend, TheChildGetsItsArgumentsAndNoneOfTheShellsDescriptors) {
  char folder_template[] = "/tmp/nuvolet-child-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path folder = folder_template;
  const std::filesystem::path report = folder / "report";
  const std::filesystem::path program = folder / "fake-backend";
  {
    std::ofstream script(program);
    // The script reports its arguments, whether descriptors 57 and 58 are open in it, what it
    // reads from descriptor 3 and its NUVOLET_ variables. cat returns only at end of file, so the
    // shell must close its writing end of the pipe. The exit status 3 makes the start a failure,
    // which ends ensure without any server.
    script << "#!/bin/sh\n"
           << "{ echo \"$@\"; for fd in 57 58; do [ -e /proc/$$/fd/$fd ] && echo \"inherited $fd\"; done;\n"
           << "  echo \"secret on 3: $(cat <&3)\"; env | grep '^NUVOLET_' | sort; } > '" << report.string()
           << "'\nexit 3\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const int open_fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(open_fd, 0);
  // dup2 leaves close-on-exec off on the copy, so a child would inherit 57 and 58 unless they are
  // closed on purpose. The numbers are far from 3, which the child uses for the secret.
  ASSERT_EQ(::dup2(open_fd, 57), 57);
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::dup2(pipe_ends[1], 58), 58);

  LocalBackend backend;
  const int port = unused_port();
  // The secret goes on a pipe, the keys the shell kept from its environment explicitly; whatever
  // secret variable is still in the environment is not handed on.
  BackendPlan plan = plan_for("http://localhost:" + std::to_string(port), {program});
  // One of these keys also stands in the environment as "stale", so the report shows which of the
  // two values wins.
  plan.child_environment = {{"NUVOLET_LLM_API_KEY", "sk-llm"}, {"NUVOLET_TTS_API_KEY", "sk-tts"}};
  ::setenv("NUVOLET_BACKEND_TOKEN", "left-in-the-environment-0123", 1);
  ::setenv("NUVOLET_LLM_API_KEY", "stale", 1);
  EXPECT_EQ(backend.ensure(plan, 10s).state, "failed");
  ::unsetenv("NUVOLET_BACKEND_TOKEN");
  ::unsetenv("NUVOLET_LLM_API_KEY");
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The whole report is compared, so an extra "inherited" line or a further NUVOLET_ variable,
  // such as the token left in the environment, would fail here. The localhost of the address
  // reaches the child as 127.0.0.1.
  EXPECT_EQ(text, "--host 127.0.0.1 --port " + std::to_string(port) + " --token-fd 3\n" +
                      "secret on 3: " + kSecret + "\n" + "NUVOLET_LLM_API_KEY=sk-llm\nNUVOLET_TTS_API_KEY=sk-tts\n");
  for (int fd : {open_fd, 57, 58, pipe_ends[0], pipe_ends[1]}) ::close(fd);
  std::filesystem::remove_all(folder);
}

TEST(BackendCandidates, ResolveAgainstTheProgramsFolder) {
  // The list is split at colons and the empty entry between the two is skipped. Paths start from
  // the folder of the program, /opt/nuv/bin: one step up gives /opt/nuv/libexec, two steps give
  // /opt/backend.
  const auto found = backend_program_candidates("/opt/nuv/bin/nuvolet", "../libexec/nuvolet/nuvolet-backend::../../backend/nuvolet-backend");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], "/opt/nuv/libexec/nuvolet/nuvolet-backend");
  EXPECT_EQ(found[1], "/opt/backend/nuvolet-backend");
}

}  // namespace
}  // namespace nuvolet
