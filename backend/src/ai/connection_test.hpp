// "测试连接": one short request to the configured (or the typed, unsaved) service, and what came of
// it: the time to the first words and those words, or the cause in the failure's terms.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ai/openai_provider.hpp"
#include "ai/service_failure.hpp"
#include "voice/remote_speech.hpp"
#include "voice/speech_engine.hpp"

namespace nuvolet::backend {

struct ConnectionOutcome {
  std::optional<ServiceFailure> failure;  // nullopt: the service answered
  long long latency_ms = 0;               // to the first words (llm) or the whole audio (speech)
  std::string sample;                     // the first words, or the audio as a data: URL
  std::optional<std::string> suggested_base_url;  // the typed URL with "/v1", where only that answers
};
// The POST /ai/test answer.
nlohmann::json to_json(const ConnectionOutcome& outcome);

// The longest wait of a test for a reply (a local model may take a while to load).
struct TestLimits {
  int read_seconds = 30;
};

ConnectionOutcome test_llm(const LlmConfig& config, const TestLimits& limits = {});
// `builtin` speaks when the config names no remote service.
ConnectionOutcome test_speech(const RemoteSpeechConfig& config, const std::function<SpeechAudio(std::string_view)>& builtin,
                              const TestLimits& limits = {});

}  // namespace nuvolet::backend
