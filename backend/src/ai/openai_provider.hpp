// A chat-completions client for any OpenAI-compatible endpoint, streaming the reply.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include <optional>

#include "ai/service_client.hpp"
#include "ai/service_failure.hpp"

namespace nuvolet::backend {

struct LlmConfig {
  std::string provider;  // an id of the presets table (common/ai-providers.json), or ""
  std::string base_url;  // e.g. "https://api.example.com/v1"; "/chat/completions" is appended
  std::string model;
  std::string api_key;   // sent as a bearer token; never logged
  double temperature = 0.8;
  int max_tokens = 512;         // the longest reply
  int context_tokens = 8192;    // the prompt's budget
  int timeout_seconds = 60;
  bool enabled() const { return !base_url.empty() && !model.empty(); }
};

struct StreamHandlers {
  std::function<bool(std::string_view)> on_text;  // a piece of the reply; false stops the stream
  std::function<void(bool)> on_thinking;          // the model started (true) or ended (false) reasoning; may be empty
};

class OpenAiProvider {
 public:
  explicit OpenAiProvider(LlmConfig config) : config_(std::move(config)) {}
  // Streams the reply to the handlers. Returns nothing when the reply finished (or a handler
  // stopped it), else what failed: connection, status, malformed stream, an error inside the
  // stream, or a stream that ended before the reply was finished.
  std::optional<ServiceFailure> stream(const nlohmann::json& messages, const StreamHandlers& handlers) const;

 private:
  LlmConfig config_;
};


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
