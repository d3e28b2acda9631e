// Prints, as JSON, how soon the built-in speech engine has audio for a reply's first sentence:
// a fresh backend's first answer; the engine's time to its first chunk of samples and to the
// whole sentence (medians over several sentences); and the time a client waits for POST /speech
// to answer the WAV on loopback (not cached). A client plays a sentence when its answer arrives.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "voice/espeak_engine.hpp"
#include "http/http_server.hpp"
#include "base/utf8.hpp"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using nlohmann::json;
using namespace nuvolet::backend;

namespace {

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// First sentences as a reply starts them (a long one is cut at its first comma by the client).
const std::vector<std::string> kSentences = {
    "你好呀！", "嗯嗯，我在呢。", "今天辛苦啦，先休息一下吧。", "原来你喜欢猫呀！", "晚上好，今天过得还顺利吗？",
    "别担心，我们一件一件来。", "听起来好惬意呀，真想和你一起去看看。", "好呀，以后我就叫你小明啦。",
    "学习累了就休息十分钟。", "这个问题我们可以一起想想。", "早上好！睡得还好吗？", "太好啦，我也跟着开心起来了。",
};

}  // namespace

int main() {
  json report;
  // A fresh backend: the first sentence asked for 50 ms after start (the engine warms up meanwhile).
  fs::path home = fs::temp_directory_path() / ("nuvolet-speech-bench-" + std::to_string(::getpid()));
  Options options;
  options.port = 0;
  options.home = home;
  BackendServer server(options);
  int port = server.bind();
  std::thread serving([&] { server.run(); });
  while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client client("127.0.0.1", port);
  client.set_tcp_nodelay(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t_first = Steady::now();
  client.Post("/speech", json{{"text", "你好，我在这儿。"}}.dump(), "application/json");
  report["http_first_after_start_ms"] = ms_since(t_first);

  EspeakEngine engine;
  Voice voice = engine.voices().front();

  std::vector<double> first_chunk, whole, audio_s, chars;
  for (int round = 0; round < 3; ++round) {
    for (auto& s : kSentences) {
      auto start = Steady::now();
      double first = -1;
      size_t samples = 0;
      int rate = engine.synthesize_samples(s, voice, [&](const int16_t*, size_t n) {
        if (first < 0) first = ms_since(start);
        samples += n;
        return true;
      });
      whole.push_back(ms_since(start));
      first_chunk.push_back(first);
      audio_s.push_back(static_cast<double>(samples) / rate);
      chars.push_back(static_cast<double>(utf8::length(s)));
    }
  }
  report["sentences"] = kSentences.size();
  report["engine_first_chunk_ms"] = {{"median", median(first_chunk)}, {"p95", percentile(first_chunk, 0.95)}};
  report["engine_whole_sentence_ms"] = {{"median", median(whole)}, {"p95", percentile(whole, 0.95)}};
  report["audio_seconds_median"] = median(audio_s);

  // Over HTTP, as the chat window asks for it; each text once, so none comes from the cache.
  std::vector<double> answer;
  for (int round = 0; round < 3; ++round) {
    for (auto& s : kSentences) {
      std::string text = s + std::string(static_cast<size_t>(round), ' ') + (round ? "嗯" : "");
      auto start = Steady::now();
      auto r = client.Post("/speech", json{{"text", text}}.dump(), "application/json");
      if (!r || r->status != 200) {
        std::cerr << "speech request failed\n";
        return 1;
      }
      answer.push_back(ms_since(start));
    }
  }
  auto start = Steady::now();
  client.Post("/speech", json{{"text", kSentences[0]}}.dump(), "application/json");
  report["http_cached_ms"] = ms_since(start);
  report["http_speech_answer_ms"] = {{"median", median(answer)}, {"p95", percentile(answer, 0.95)}, {"max", percentile(answer, 1.0)}};
  report["target_first_sample_ms"] = 300;
  server.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  std::cout << report.dump(2) << "\n";
  return 0;
}
