// Speech from any OpenAI-compatible endpoint ("POST {base_url}/audio/speech"). Its audio and
// content type are passed on as they come.
#pragma once
#include "voice/speech_engine.hpp"

namespace nuvolet::backend {

struct RemoteSpeechConfig {
  std::string base_url;  // e.g. "https://api.example.com/v1"
  std::string model;
  std::string voice = "alloy";
  std::string api_key;   // sent as a bearer token; never logged
  int timeout_seconds = 60;
  bool enabled() const { return !base_url.empty() && !model.empty(); }
};

class RemoteSpeechEngine : public SpeechEngine {
 public:
  explicit RemoteSpeechEngine(RemoteSpeechConfig config) : config_(std::move(config)) {}
  // One voice: the configured one.
  std::vector<Voice> voices() const override;
  SpeechAudio synthesize(std::string_view text, const Voice& voice) override;

 private:
  RemoteSpeechConfig config_;
};

}  // namespace nuvolet::backend
