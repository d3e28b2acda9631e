/*
 * Posts a chat-completions request and hands the reply to the caller's handlers as it arrives.
 * Each piece of a 2xx body runs through CompletionStreamReader and then ThinkFilter before it
 * reaches on_text, while the body of any other status is gathered for the error. A SilenceWatch
 * thread runs alongside and shuts the socket down when the service is silent too long. After the
 * exchange, stream weighs the status, the watch and the reader, in that order, to name the
 * failure.
 */
#include "ai/openai_provider.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/completion_stream.hpp"
#include "ai/service_client.hpp"
#include "ai/think_filter.hpp"

namespace nuvolet::backend {

using nlohmann::json;

namespace {

// Ends a request whose service stays silent too long: `first` until the first byte of the body,
// `idle` between reads after it. (The HTTP client has one read timeout for the whole exchange.)
class SilenceWatch {
 public:
  using Duration = std::chrono::steady_clock::duration;
  SilenceWatch(Duration first, Duration idle, std::function<void()> on_expiry)
      : first_(first), idle_(idle), on_expiry_(std::move(on_expiry)), last_(std::chrono::steady_clock::now()) {
    // Started in the body, when the other members are already set up, because watch() uses them at
    // once.
    thread_ = std::thread([this] { watch(); });
  }
  // Waits for the thread, so the callback cannot run once the watch is gone.
  ~SilenceWatch() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void activity() {
    bool first;
    {
      std::lock_guard lock(mutex_);
      last_ = std::chrono::steady_clock::now();
      first = !started_;
      started_ = true;
    }
    if (first) cv_.notify_all();  // the deadline moves from the first byte's to the idle limit
  }
  bool expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
  }
  bool started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!over_) {
      auto deadline = last_ + (started_ ? idle_ : first_);
      if (std::chrono::steady_clock::now() >= deadline) {
        expired_ = true;
        // expired_ is set before the callback breaks the connection, so stream finds it when send
        // returns. The lock is released first so that activity() and expired() are not held up by
        // the callback.
        lock.unlock();
        on_expiry_();
        return;
      }
      bool was_started = started_;
      // Only the first byte or the end wakes this wait early; later bytes just move last_. With an
      // idle limit of 60, a wait due at second 60 that finds last_ at 50 goes round again until
      // 110.
      cv_.wait_until(lock, deadline, [&] { return over_ || started_ != was_started; });
    }
  }
  Duration first_, idle_;
  std::function<void()> on_expiry_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_;
  bool started_ = false, expired_ = false, over_ = false;
  std::thread thread_;
};

}  // namespace

std::optional<ServiceFailure> OpenAiProvider::stream(const json& messages, const StreamHandlers& handlers) const {
  std::string shp, prefix;
  if (!split_base_url(config_.base_url, &shp, &prefix)) return bad_response("服务地址不是 http(s) 地址");
  // The first byte gets at least the idle limit: 120 and 60 give 120, 30 and 60 give 60.
  int first_seconds = std::max(config_.first_byte_seconds, config_.timeout_seconds);
  // The five extra seconds keep the client's own timeout behind the watch, which can tell a late
  // start from a stalled reply.
  auto client = service_client(shp, {10, first_seconds + 5, 30});

  httplib::Request req;
  req.method = "POST";
  req.path = prefix + "/chat/completions";
  req.set_header("Accept", "text/event-stream");
  req.set_header("Content-Type", "application/json");
  if (!config_.api_key.empty()) req.set_header("Authorization", "Bearer " + config_.api_key);
  // Invalid UTF-8 in the messages is replaced when dumped; the default handler would throw.
  req.body = json{{"model", config_.model},
                  {"messages", messages},
                  {"stream", true},
                  {"temperature", config_.temperature},
                  {"max_tokens", config_.max_tokens}}
                 .dump(-1, ' ', false, json::error_handler_t::replace);

  // One thinking state for both forms of reasoning; an end always follows a start.
  bool thinking = false;
  auto set_thinking = [&](bool on) {
    if (on == thinking) return;
    thinking = on;
    if (handlers.on_thinking) handlers.on_thinking(on);
  };
  ThinkFilter thoughts;
  bool replying = false;  // reply text has been handed on
  auto pass_on = [&](const ThinkFilter::Output& out) {
    // One output can carry both a start and an end, so the start is reported first.
    if (out.started) set_thinking(true);
    if (out.ended) set_thinking(false);
    if (out.text.empty()) return true;
    // Blank text is passed on but does not end the thinking state; the first visible character
    // does.
    if (!replying && out.text.find_first_not_of(" \t\r\n") != std::string::npos) {
      replying = true;
      set_thinking(false);
    }
    return handlers.on_text(out.text);
  };
  CompletionStreamReader reader({[&](std::string_view text) { return pass_on(thoughts.push(text)); },
                                 [&] {
                                   // Reasoning that arrives after reply text has begun does not
                                   // switch thinking on again.
                                   if (!replying) set_thinking(true);
                                 }});

  int status = 0;
  std::string error_body;
  // The clock starts here, so connecting and sending count towards the first limit. Declared after
  // `client`, the watch is destroyed before it, and its callback never sees a dead client.
  SilenceWatch watch(std::chrono::seconds(first_seconds), std::chrono::seconds(config_.timeout_seconds),
                     [&client] {
                       // Wakes the read that waits: the exchange ends as a broken connection.
                       if (socket_t fd = client->socket(); fd != INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
                     });
  // Runs before the body arrives, so the receiver below already knows the status.
  req.response_handler = [&](const httplib::Response& r) {
    status = r.status;
    return true;
  };
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    watch.activity();
    if (status < 200 || status >= 300) {
      // Appending stops once 64 KiB are held, but the rest of the body is still read.
      if (error_body.size() < 64 * 1024) error_body.append(data, len);
      return true;
    }
    return reader.feed(std::string_view(data, len));
  };
  auto res = client->send(req);
  bool expired = watch.expired();
  bool body_started = watch.started();

  std::optional<ServiceFailure> failure;
  // When the reader stops early, send reports an error although a response came. A transport
  // failure is therefore taken only when no status arrived; otherwise the reader decides.
  if (status != 0 && (status < 200 || status >= 300)) {
    failure = failure_from_status(status, error_body);
  } else if (expired) {
    failure = body_started ? ServiceFailure{FailureKind::timeout, "AI 服务有 " + std::to_string(config_.timeout_seconds) +
                                                                      " 秒没有继续回复，连接已断开。"}
                           : ServiceFailure{FailureKind::timeout, "AI 服务在 " + std::to_string(first_seconds) +
                                                                      " 秒内没有开始回复，请稍后再试，或检查服务是否正常。"};
  } else if (!res && status == 0) {
    failure = failure_from_transport(res.error());
  } else {
    failure = reader.finish();
  }
  if (!failure && !reader.stopped()) {
    // Releases text the filter still holds back, before on_finish. Neither happens after a failure
    // or when a handler asked to stop.
    pass_on(thoughts.finish());
    if (handlers.on_finish) handlers.on_finish(reader.finish_reason());
  }
  // Closes a thinking state left open by a failure or a stop; it does nothing if none is open.
  set_thinking(false);
  if (failure) failure->detail = without_key(failure->detail, config_.api_key);
  return failure;
}

}  // namespace nuvolet::backend
