// Starts nuvolet-backend on a free loopback port with a fresh data folder and prints, as JSON:
// the time from request to the first assistant_delta of a streamed chat (offline companion),
// median and 99th percentile, with 1 and with 50 concurrent streams; requests per second for
// GET /companions/active (wrk when installed, else a keep-alive client loop); and the
// backend's resident memory when idle.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// The secret the benchmarked backend asks of every request (as the application's own requests carry it).
constexpr const char* kSecret = "bench-secret-0123456789abcdef0123";

// Forks and execs the backend with its stderr on a pipe, then blocks until the loopback address it
// prints there shows up. Port 0 lets the system pick a free port, so *port is known only from that
// text. Returns the child's pid, or -1 when the pipe can't be made or stderr ends before an
// address is seen.
pid_t start_backend(const fs::path& data, int* port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    setenv("NUVOLET_BACKEND_TOKEN", kSecret, 1);
    std::string exe = NUVOLET_BACKEND_EXE, d = data.string();
    execl(exe.c_str(), exe.c_str(), "--port", "0", "--data-dir", d.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stream buffers copied from
    // the parent, and the closed pipe then ends the parent's wait.
    _exit(127);
  }
  // The parent has to drop its own write end, or read() would never report end of file after the
  // child has died.
  close(fds[1]);
  std::string log;
  char buf[256];
  std::smatch m;
  while (!std::regex_search(log, m, std::regex("127\\.0\\.0\\.1:(\\d+)"))) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) return -1;
    log.append(buf, static_cast<size_t>(n));
  }
  *port = std::stoi(m[1]);
  return pid;
}

// Takes the number from the VmRSS line of the process status, which the kernel gives in units of
// 1024 bytes; stol skips the padding and stops before the unit. Returns -1 when the process or the
// line is missing.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Milliseconds from sending the request to the first assistant_delta bytes.
double first_delta_ms(int port, const std::string& message) {
  // A new client for each call, so the measured time includes opening the connection.
  httplib::Client client("127.0.0.1", port);
  client.set_bearer_token_auth(kSecret);
  client.set_read_timeout(30);
  httplib::Request req;
  req.method = "POST";
  req.path = "/chat/stream";
  req.set_header("Content-Type", "application/json");
  req.body = json{{"message", message}, {"context", json::array()}}.dump();
  std::string seen;
  double ms = -1;
  auto start = Clock::now();
  // The body arrives in arbitrary pieces, so they are joined until the event name is found, even
  // when it is split between two reads. After that ms is set and the rest is drained without being
  // kept. If the event never comes, ms stays -1, which latency() counts as a failure.
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    if (ms < 0) {
      seen.append(data, len);
      if (seen.find("event: assistant_delta") != std::string::npos)
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return true;
  };
  client.send(req);
  return ms;
}

// Picks the sample at the nearest rank of the sorted list. With 200 samples the median is index
// 0.5 * 199 + 0.5 = 100, and the 99th percentile is 0.99 * 199 + 0.5 = 197.51, cut to index 197.
json summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
  return {{"samples", v.size()}, {"median_ms", at(0.5)}, {"p99_ms", at(0.99)}};
}

// Runs the rounds one after another, each with `concurrent` threads that are joined before the
// next starts, so no more than that many streams are open at once. 50 streams over 6 rounds give
// 300 attempts.
json latency(int port, int concurrent, int rounds) {
  std::vector<double> all;
  int failed = 0;
  std::mutex mutex;
  const char* messages[] = {"今天工作好累啊", "你好", "我通过考试啦", "帮我记住周五交报告", "为什么天是蓝的？"};
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::thread> threads;
    for (int i = 0; i < concurrent; ++i)
      threads.emplace_back([&, i] {
        // Shifting by the round rotates the messages, so a single stream also goes through all
        // five instead of repeating the first.
        double ms = first_delta_ms(port, messages[(r + i) % 5]);
        std::lock_guard lock(mutex);
        if (ms >= 0) all.push_back(ms);
        else ++failed;
      });
    for (auto& t : threads) t.join();
  }
  json out = summary(all);
  out["concurrent_streams"] = concurrent;
  out["failed"] = failed;
  return out;
}

json requests_per_second(int port) {
  if (std::system("command -v wrk > /dev/null 2>&1") == 0) {
    std::string cmd = std::string("wrk -t2 -c16 -d5s -H 'Authorization: Bearer ") + kSecret + "' http://127.0.0.1:" +
                      std::to_string(port) + "/companions/active 2>&1";
    std::string out;
    // If wrk can't be run or its output has no rate line, control falls through to the client loop
    // below.
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
      return {{"tool", "wrk -t2 -c16 -d5s"}, {"requests_per_second", std::stod(m[1])}};
  }
  std::atomic<long> done{0};
  auto until = Clock::now() + std::chrono::seconds(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_bearer_token_auth(kSecret);
      client.set_keep_alive(true);
      // The deadline is checked between requests, and only answers with status 200 count. The
      // total is divided by the nominal 5 seconds.
      while (Clock::now() < until)
        if (auto r = client.Get("/companions/active"); r && r->status == 200) ++done;
    });
  for (auto& t : threads) t.join();
  return {{"tool", "8 keep-alive client threads, 5 s"}, {"requests_per_second", done.load() / 5.0}};
}

}  // namespace

int main() {
  fs::path data = fs::temp_directory_path() / ("nuvolet-bench-" + std::to_string(getpid()));
  int port = 0;
  pid_t pid = start_backend(data, &port);
  if (pid <= 0) {
    std::cerr << "cannot start " << NUVOLET_BACKEND_EXE << "\n";
    return 1;
  }
  httplib::Client client("127.0.0.1", port);
  client.set_bearer_token_auth(kSecret);
  client.Post("/companions",
              R"({"name":"小艾","character_type":"mao_pro_zh","personality_tags":["温柔"],"interaction_mode":"work"})",
              "application/json");
  // Lets the backend settle after creating the companion, so that the first memory reading is
  // taken at idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  json report;
  report["idle_rss_kib_at_start"] = rss_kib(pid);
  report["first_delta_1_stream"] = latency(port, 1, 200);
  report["first_delta_50_streams"] = latency(port, 50, 6);
  report["companions_active"] = requests_per_second(port);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // keep-alive connections time out
  report["idle_rss_kib_after_load"] = rss_kib(pid);
  kill(pid, SIGTERM);
  int status = 0;
  // Waits for the backend to exit before its data folder is removed, so it can't write there
  // during the removal.
  waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(data, ec);
  std::cout << report.dump(2) << "\n";
  return 0;
}
