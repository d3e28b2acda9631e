// A chat-completions client for any OpenAI-compatible endpoint, streaming the reply.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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
  int timeout_seconds = 60;     // the longest silence once the reply has begun
  int first_byte_seconds = 120; // the longest wait for the reply's first byte (a local model may be loading)
  bool enabled() const { return !base_url.empty() && !model.empty(); }
};

struct StreamHandlers {
  std::function<bool(std::string_view)> on_text;  // a piece of the reply; false stops the stream
  std::function<void(bool)> on_thinking;          // the model started (true) or ended (false) reasoning; may be empty
  std::function<void(std::string_view)> on_finish;  // the service's finish reason ("stop", "length", …); may be empty
};

class OpenAiProvider {
 public:
  explicit OpenAiProvider(LlmConfig config) : config_(std::move(config)) {}
  // Streams the reply to the handlers. Returns nothing when the reply finished (or a handler
  // stopped it), else what failed: connection, status, malformed stream, an error inside the
  // stream, or a stream that ended before the reply was finished.
  //
  // Reasoning never reaches on_text: neither a reasoning member of the chunks nor a
  // "<think>…</think>" block at the start of the content; on_thinking tells when it starts and
  // ends (an end always follows a start, also when the stream fails).
  std::optional<ServiceFailure> stream(const nlohmann::json& messages, const StreamHandlers& handlers) const;

 private:
  LlmConfig config_;
};

}  // namespace nuvolet::backend
