// A chat-completions client for any OpenAI-compatible endpoint, streaming the reply.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nuvolet::backend {

struct LlmConfig {
  std::string base_url;  // e.g. "https://api.example.com/v1"; "/chat/completions" is appended
  std::string model;
  std::string api_key;   // sent as a bearer token; never logged
  int timeout_seconds = 60;
  bool enabled() const { return !base_url.empty() && !model.empty(); }
};

class OpenAiProvider {
 public:
  explicit OpenAiProvider(LlmConfig config) : config_(std::move(config)) {}
  // Streams the reply to `on_text` (false stops). Returns false on any failure: connection,
  // status, malformed stream, or a stream that ends before the reply is finished.
  bool stream(const nlohmann::json& messages, const std::function<bool(std::string_view)>& on_text,
              std::string* error) const;

 private:
  LlmConfig config_;
};

// Splits "scheme://host[:port][/path]" into the client address and the path prefix.
bool split_base_url(const std::string& url, std::string* scheme_host_port, std::string* path);

// Reads the lines of an upstream event stream (chat-completion chunks).
class CompletionStreamParser {
 public:
  // Returns false on a malformed chunk or an error object.
  bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_text, std::string* error);
  bool finished() const { return finished_; }
  bool stopped() const { return stopped_; }

 private:
  bool line(std::string_view line, const std::function<bool(std::string_view)>& on_text, std::string* error);
  std::string buffer_;
  bool finished_ = false;  // "[DONE]" or a finish_reason seen
  bool stopped_ = false;   // on_text asked to stop
};

}  // namespace nuvolet::backend
