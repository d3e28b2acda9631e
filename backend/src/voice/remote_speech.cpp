/*
 * Asks a speech service over HTTP for the audio of a text and turns failures into SpeechFailure.
 * Two callbacks cap the size while the answer arrives, and a Deadline thread stops the client when
 * the whole request takes too long. Both make the transfer itself fail, so their causes are
 * checked before the general transport error, and the status and content type come last.
 */
#include "voice/remote_speech.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai/service_client.hpp"
#include "ai/service_failure.hpp"

namespace nuvolet::backend {

namespace {

using Clock = std::chrono::steady_clock;

// Runs `expire` at `deadline` unless it is destroyed first. The client's own timeouts bound each
// read; this bounds the whole request.
class Deadline {
 public:
  Deadline(Clock::time_point deadline, std::function<void()> expire)
      : thread_([this, deadline, expire = std::move(expire)] {
          std::unique_lock lock(mutex_);
          if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
          // Set before expire() and under the lock, so whoever sees the request fail because of
          // expire() also reads expired() as true. For the same reason expire() must not call
          // expired(), which would wait for itself.
          expired_ = true;
          expire();
        }) {}
  // The lock is released before the join, since the thread needs it to wake and leave. After the
  // join, expire() can no longer run.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  // Declared last: members are initialised in this order, and the thread uses the ones above as
  // soon as it starts.
  std::thread thread_;
};

// Rounds down, but never to zero: 10485760 gives "10 MB", 1536 gives "1 KB" and 0 also gives "1
// KB".
std::string size_text(size_t bytes) {
  if (bytes >= (size_t{1} << 20)) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(std::max<size_t>(1, bytes >> 10)) + " KB";
}

}  // namespace

std::vector<Voice> RemoteSpeechEngine::voices() const {
  return {{"remote:" + config_.voice, config_.voice + "（" + config_.model + "）", "remote"}};
}

SpeechAudio RemoteSpeechEngine::synthesize(std::string_view text, const Voice&) {
  std::string shp, prefix;
  if (!split_base_url(config_.base_url, &shp, &prefix)) throw SpeechFailure("语音服务的地址不是 http(s) 网址。");
  const int seconds = std::max(1, config_.timeout_seconds);
  // With 60 seconds configured this passes 10, 60 and 60; with 5, all three are 5.
  auto client = service_client(shp, {std::min(10, seconds), seconds, seconds});
  client->set_keep_alive(false);

  httplib::Request request;
  request.method = "POST";
  request.path = prefix + "/audio/speech";
  if (!config_.api_key.empty()) request.set_header("Authorization", "Bearer " + config_.api_key);
  request.set_header("Content-Type", "application/json");
  // The replace handler swaps invalid UTF-8 for a replacement character, where dump would
  // otherwise throw.
  request.body = nlohmann::json{{"model", config_.model}, {"input", text}, {"voice", config_.voice}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The answer is read into `body` up to the cap: a declared length over it is refused before
  // reading, a longer stream where it passes the cap.
  std::string body;
  bool too_large = false;
  request.response_handler = [&](const httplib::Response& head) {
    std::string length = head.get_header_value("Content-Length");
    // Under 20 digits the number fits 64 bits, so stoull cannot throw. A missing or odd length is
    // let through, and the receiver below enforces the cap.
    if (!length.empty() && length.size() < 20 && std::all_of(length.begin(), length.end(), [](unsigned char c) { return std::isdigit(c); }) &&
        std::stoull(length) > config_.max_audio_bytes)
      too_large = true;
    return !too_large;
  };
  request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    if (body.size() + size > config_.max_audio_bytes) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  };

  // Declared after client, so it is destroyed first and stop() never reaches a client that is
  // gone.
  Deadline deadline(Clock::now() + std::chrono::seconds(seconds), [&client] { client->stop(); });
  httplib::Result res = client->send(request);
  if (too_large) {
    std::cerr << "nuvolet-backend: the speech service answered with more than " << config_.max_audio_bytes << " bytes\n";
    throw SpeechFailure("语音服务返回的内容超过了 " + size_text(config_.max_audio_bytes) + "，已放弃这段语音。");
  }
  // Only a failed request counts as late; an answer completed just as the time ran out is still
  // used.
  if (!res && deadline.expired()) {
    std::cerr << "nuvolet-backend: the speech service did not answer within " << seconds << " s\n";
    throw SpeechFailure("语音服务没有在 " + std::to_string(seconds) + " 秒内答完，已放弃这段语音，请稍后再试。");
  }
  if (!res) {
    std::cerr << "nuvolet-backend: the speech service failed: " << httplib::to_string(res.error()) << "\n";
    throw SpeechFailure(failure_from_transport(res.error()).detail);
  }
  if (res->status < 200 || res->status >= 300) {
    std::cerr << "nuvolet-backend: the speech service answered with status " << res->status << "\n";
    throw SpeechFailure(failure_from_status(res->status, body).detail);
  }
  std::string type = res->get_header_value("Content-Type");
  // rfind from position 0 is a prefix test: "audio/mpeg" passes, "application/json" does not.
  if (body.empty() || type.rfind("audio/", 0) != 0) throw SpeechFailure(bad_response("没有返回音频").detail);
  return {std::move(body), type};
}

}  // namespace nuvolet::backend
