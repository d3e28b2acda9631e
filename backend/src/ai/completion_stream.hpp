// Reads the body of a streamed chat completion as real services send it: server-sent events
// with or without a space after "data:", CRLF or LF line ends, comment and keep-alive lines,
// chunks without choices (content-filter results first, usage last), reasoning members, error
// objects inside a 200 stream, and "[DONE]". A body that is not an event stream is read whole:
// a complete (unstreamed) completion is taken as the reply, an error object as the failure,
// anything else (an HTML page, another JSON) is not an OpenAI-compatible answer.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/service_failure.hpp"

namespace nuvolet::backend {

class CompletionStreamReader {
 public:
  struct Handlers {
    std::function<bool(std::string_view)> on_content;  // reply text as the service sent it; false stops
    std::function<void()> on_reasoning;               // a piece of reasoning arrived (its text is not kept)
  };
  explicit CompletionStreamReader(Handlers handlers) : handlers_(std::move(handlers)) {}

  // Feeds bytes of the body as they arrive. False: stop reading (a failure, the end of the
  // stream, or a handler asked to stop).
  bool feed(std::string_view bytes);
  // The body ended (or reading stopped): what failed, if anything. A stream without "[DONE]" or
  // a finish reason broke off.
  std::optional<ServiceFailure> finish();

  bool stopped() const { return stopped_; }          // a handler asked to stop
  bool done() const { return done_; }                // the service said the reply was complete
  const std::string& finish_reason() const { return finish_reason_; }

 private:
  enum class Body { unknown, events, json, other };
  void line(std::string_view line);
  void dispatch(std::string_view data);
  void chunk(std::string_view data);
  void fail(ServiceFailure failure);

  Handlers handlers_;
  Body body_ = Body::unknown;
  std::string buffer_;        // bytes of an unfinished line (events) or the whole body (json)
  bool after_cr_ = false;     // the last byte fed was a CR, so a LF next ends nothing
  std::string event_;         // the "event:" field of the block being read
  std::string data_;          // "data:" lines of the block that did not stand alone
  bool any_data_ = false;
  bool done_ = false;
  bool ended_ = false;        // "[DONE]" came: nothing more is read
  bool stopped_ = false;
  std::string finish_reason_;
  std::optional<ServiceFailure> failure_;
};

}  // namespace nuvolet::backend
