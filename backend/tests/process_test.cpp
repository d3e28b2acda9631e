// The nuvolet-backend program: arguments, listening, and a graceful stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "nuvolet/common/health_proof.hpp"
#include "test_support.hpp"

namespace nuvolet::backend {
namespace {

using namespace testing;

// A started backend; one still running when the test ends (a failed assertion) is killed.
struct Child {
  // -1 means there is no process to wait for: none was started, or wait_exit has already collected
  // it.
  pid_t pid = -1;
  // The read end of the pipe that receives the child's standard error; closed by the destructor.
  int err_fd = -1;
  ~Child() {
    // With WNOHANG, 0 means that the child is still running; if it has already exited, this call
    // collects it. The check for a positive pid matters, since kill with -1 would signal every
    // process the user may signal.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      // Waits for the killed child so that it does not stay behind as a zombie.
      waitpid(pid, nullptr, 0);
    }
    if (err_fd >= 0) close(err_fd);
  }
};

// `env`: variables set (or, with an empty value, unset) in the child only; the child is given the
// tests' secret unless `env` names NUVOLET_BACKEND_TOKEN.
void spawn(Child& c, const std::vector<std::string>& args,
           const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int fds[2];
  // A fatal assertion only returns from this function, which is why it is void; the caller carries
  // on, with pid still -1.
  ASSERT_EQ(pipe(fds), 0);
  c.pid = fork();
  if (c.pid == 0) {
    // Set before the loop, so that an entry in env can replace or unset it.
    setenv("NUVOLET_BACKEND_TOKEN", kTestToken, 1);
    for (auto& [name, value] : env) {
      if (value.empty()) unsetenv(name.c_str());
      else setenv(name.c_str(), value.c_str(), 1);
    }
    // Standard error now goes into the pipe, where the test reads the log.
    dup2(fds[1], 2);
    close(fds[0]);
    std::vector<char*> argv;
    std::string exe = NUVOLET_BACKEND_EXE;
    argv.push_back(exe.data());
    // execv takes pointers to writable characters, so the arguments are copied. argv points into
    // exe and copy, so both must stay alive and unchanged until the call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output inherited
    // from the test program; 127 is the shell's code for a command that could not be found.
    _exit(127);
  }
  // If the parent kept this end open, reading would never see the end of the stream after the
  // child exits.
  close(fds[1]);
  c.err_fd = fds[0];
}

// Blocks until the marker appears or the stream ends, so the result may lack the marker or hold
// some text after it. The search runs over everything collected, so a marker split between two
// reads is still found.
std::string read_until(int fd, const std::string& marker) {
  std::string out;
  char buf[256];
  while (out.find(marker) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Gives the exit code, or -1 if a signal ended the process. Clearing pid keeps the destructor from
// acting on a number the system may have given to another process.
int wait_exit(Child& c) {
  int status = 0;
  waitpid(c.pid, &status, 0);
  c.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int listening_port(const std::string& log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("127\\.0\\.0\\.1:(\\d+)"))) return -1;
  return std::stoi(m[1]);
}

TEST(Program, ServesUntilSigtermAndKeepsWhatWasWritten) {
  TempDir dir;
  // Both rounds use the same data folder with a new process each time, so the second can only find
  // the companion if the first stored it.
  for (int round = 0; round < 2; ++round) {
    Child c;
    // Port 0 lets the system pick a free port, so the real number has to be read from the log.
    spawn(c, {"--port", "0", "--data-dir", (dir / "data").string(), "--catalog-dir", (dir / "none").string()});
    std::string log = read_until(c.err_fd, "(data in");
    int port = listening_port(log);
    ASSERT_GT(port, 0) << log;
    httplib::Client client("127.0.0.1", port);
    authorize(client);
    if (round == 0) {
      auto r = post_json(client, "/companions", {{"name", "小艾"}, {"character_type", "mao_pro_zh"}, {"interaction_mode", "work"}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 201);
    } else {
      auto r = client.Get("/companions/active");
      ASSERT_TRUE(r);
      EXPECT_EQ(body_json(r)["name"], "小艾");
    }
    kill(c.pid, SIGTERM);
    // Exit code 0 shows that the program handled the signal; dying from it would give -1 here.
    EXPECT_EQ(wait_exit(c), 0);
  }
}

TEST(Program, KeepsItsDataInTheUsersDataFolderByDefault) {
  struct Case {
    const char* name;
    std::string xdg;  // relative to the test folder when it does not start with '/'; "" unsets it
    bool xdg_absolute;
    std::string expected;  // relative to the test folder
  } cases[] = {
      {"XDG_DATA_HOME set", "xdg", true, "xdg/com.nuvolet.desktop/backend"},
      {"XDG_DATA_HOME relative", "relative/data", false, "home/.local/share/com.nuvolet.desktop/backend"},
      {"XDG_DATA_HOME unset", "", false, "home/.local/share/com.nuvolet.desktop/backend"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    // The first case becomes a full path inside the test folder, the second is passed on as the
    // relative text it is, and an empty value makes spawn unset the variable.
    std::string xdg = k.xdg.empty() ? "" : (k.xdg_absolute ? (dir / k.xdg).string() : k.xdg);
    Child c;
    spawn(c, {"--port", "0", "--catalog-dir", (dir / "none").string()},
          {{"XDG_DATA_HOME", xdg}, {"HOME", (dir / "home").string()}});
    std::string log = read_until(c.err_fd, "(data in");
    int port = listening_port(log);
    ASSERT_GT(port, 0) << log;
    httplib::Client client("127.0.0.1", port);
    authorize(client);
    auto r = client.Get("/data-dir");
    ASSERT_TRUE(r);
    // A relative XDG_DATA_HOME counts as unset, so the last two cases both end up below HOME,
    // which points into the test folder too.
    EXPECT_EQ(body_json(r)["data_dir"], (dir / k.expected).string());
    EXPECT_TRUE(fs::exists(dir / k.expected / "nuvolet.db"));
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), 0);
  }
}

// Started alone, as the shell starts it: the secret is the data folder's backend.token, made by
// whichever program needs it first.
TEST(Program, WithoutTheVariableItUsesTheDataFoldersSecretFile) {
  TempDir dir;
  const fs::path file = dir / "xdg/com.nuvolet.desktop/backend.token";
  // The first round starts without a secret file, the second with the one already made; both must
  // accept the file's content.
  for (int round = 0; round < 2; ++round) {
    Child c;
    spawn(c, {"--port", "0", "--catalog-dir", (dir / "none").string()},
          {{"XDG_DATA_HOME", (dir / "xdg").string()}, {"NUVOLET_BACKEND_TOKEN", ""}});
    std::string log = read_until(c.err_fd, "(data in");
    int port = listening_port(log);
    ASSERT_GT(port, 0) << log;
    ASSERT_TRUE(fs::exists(file));
    // Exactly mode 0600: the owner may read and write, and nobody else has access.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::string secret = read_text(file);
    while (!secret.empty() && secret.back() == '\n') secret.pop_back();
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(log.find(secret), std::string::npos) << "the secret is never logged";
    httplib::Client client("127.0.0.1", port);
    // The health answer needs no secret, while the companions need the right one: a missing one
    // and the tests' usual one are both refused.
    EXPECT_EQ(client.Get("/health")->status, 200);
    EXPECT_EQ(client.Get("/companions")->status, 401);
    client.set_bearer_token_auth(kTestToken);
    EXPECT_EQ(client.Get("/companions")->status, 401);
    client.set_bearer_token_auth(secret);
    EXPECT_EQ(client.Get("/companions")->status, 200);
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c), 0);
  }
}

// Started by the shell: the secret comes on an inherited descriptor and wins over the variable;
// the health answer proves that secret for the port it listens on.
TEST(Program, TakesItsSecretFromAnInheritedDescriptor) {
  TempDir dir;
  const std::string secret = "handed-on-a-pipe-0123456789abcdef";
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The few bytes fit into the pipe's buffer, so writing before a reader exists does not block.
  // Closing the write end lets the reader see the end after the line.
  ASSERT_EQ(write(ends[1], (secret + "\n").data(), secret.size() + 1), static_cast<ssize_t>(secret.size() + 1));
  close(ends[1]);
  Child c;
  // A descriptor from pipe() stays open across fork and exec under the same number, so the number
  // can be passed as an argument. spawn also sets the variable to kTestToken, which must then be
  // refused.
  spawn(c, {"--port", "0", "--data-dir", (dir / "data").string(), "--catalog-dir", (dir / "none").string(),
            "--token-fd", std::to_string(ends[0])});
  close(ends[0]);
  std::string log = read_until(c.err_fd, "(data in");
  int port = listening_port(log);
  ASSERT_GT(port, 0) << log;
  httplib::Client client("127.0.0.1", port);
  client.set_bearer_token_auth(kTestToken);
  EXPECT_EQ(client.Get("/companions")->status, 401);
  client.set_bearer_token_auth(secret);
  EXPECT_EQ(client.Get("/companions")->status, 200);
  const std::string nonce(64, 'c');
  const nlohmann::json health = body_json(client.Get("/health?nonce=" + nonce));
  EXPECT_TRUE(common::health_proof_matches(health.value("proof", ""), secret, port, nonce)) << health.dump();
  kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c), 0);

  Child empty;
  int none[2];
  ASSERT_EQ(pipe(none), 0);
  close(none[1]);
  // Nothing was written to this pipe, so the program reads an immediate end. It must stop with
  // code 2 and not fall back to the variable that spawn sets.
  spawn(empty, {"--port", "0", "--token-fd", std::to_string(none[0])});
  close(none[0]);
  const std::string refused = read_until(empty.err_fd, "\n");
  EXPECT_EQ(wait_exit(empty), 2);
  EXPECT_NE(refused.find("no secret for requests"), std::string::npos) << refused;
}

// The API key the user saves is never written to the log, not even when a service quotes it back.
TEST(Program, NeverLogsTheApiKey) {
  const std::string key = "sk-never-logged-5f3a9c1e7b2d4086";
  httplib::Server service;  // refuses every key, quoting it as some services do
  auto refuse = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_content(nlohmann::json{{"error", {{"message", "Incorrect API key " + req.get_header_value("Authorization")}}}}.dump(),
                    "application/json");
  };
  service.Post("/v1/chat/completions", refuse);
  service.Get("/v1/models", refuse);
  // Binding first makes the port known here before the other thread starts listening.
  int service_port = service.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { service.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(service_port) + "/v1";

  TempDir dir;
  Child c;
  // The session bus address is unset for the child, and the last check then expects the key in the
  // data folder's key file.
  spawn(c, {"--port", "0", "--data-dir", (dir / "data").string(), "--catalog-dir", (dir / "none").string()},
        {{"DBUS_SESSION_BUS_ADDRESS", ""}});
  std::string log = read_until(c.err_fd, "(data in");
  int port = listening_port(log);
  ASSERT_GT(port, 0) << log;
  httplib::Client client("127.0.0.1", port);
  authorize(client);
  auto r = client.Put("/ai/config",
                      nlohmann::json{{"llm", {{"provider", "custom"}, {"base_url", base}, {"model", "m"}, {"api_key", key}}}}.dump(),
                      "application/json");
  ASSERT_EQ(r->status, 200);
  // Every answer is gathered in one string, so a single search covers them all.
  std::string answers = r->body;
  for (auto* path : {"/ai/test"}) answers += post_json(client, path, {{"service", "llm"}})->body;
  answers += client.Get("/ai/models")->body;
  answers += client.Get("/ai/config")->body;
  answers += post_json(client, "/chat", chat_body("你好"))->body;
  answers += client.Get("/history")->body;
  kill(c.pid, SIGTERM);
  EXPECT_EQ(wait_exit(c), 0);
  char buf[4096];
  // Runs after the child has exited, so the loop reads the rest of the log and then meets the end
  // of the stream.
  for (ssize_t n; (n = read(c.err_fd, buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
  service.stop();
  serving.join();

  EXPECT_NE(answers.find("401"), std::string::npos) << answers;  // the service was asked
  // Searches for 20 characters after the "sk-", "never-logged-5f3a9c1", so a shortened copy of the
  // key holding that part is found too.
  EXPECT_EQ(answers.find(key.substr(3, 20)), std::string::npos) << answers;
  EXPECT_EQ(log.find(key.substr(3, 20)), std::string::npos) << log;
  // The file must contain the key, which proves that it was really saved and that the searches
  // above looked for the right text.
  EXPECT_EQ(read_text(dir / "data/keys/ai-keys.json").find(key) == std::string::npos, false);
}

TEST(Program, RefusesANonLoopbackAddressUnlessAllowed) {
  Child c;
  spawn(c, {"--host", "0.0.0.0", "--port", "0"});
  std::string log = read_until(c.err_fd, "\n");
  // The program has to end by itself here, since no signal is sent.
  EXPECT_EQ(wait_exit(c), 2);
  EXPECT_NE(log.find("--allow-remote"), std::string::npos) << log;
}

TEST(Program, RefusesUnknownOptions) {
  Child c;
  spawn(c, {"--bogus"});
  EXPECT_EQ(wait_exit(c), 2);
}

}  // namespace
}  // namespace nuvolet::backend
