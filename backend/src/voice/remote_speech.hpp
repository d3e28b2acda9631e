// Speech from any OpenAI-compatible endpoint ("POST {base_url}/audio/speech"). Its audio and
// content type are passed on as they come, within a size cap and an overall deadline.
#pragma once
#include <cstddef>

#include "voice/speech_engine.hpp"

namespace nuvolet::backend {

struct RemoteSpeechConfig {
  std::string base_url;  // e.g. "https://api.example.com/v1"
  std::string model;
  std::string voice = "alloy";
  std::string api_key;   // sent as a bearer token; never logged
  // The whole request, from connecting to the last byte of audio; a service that trickles its
  // answer is given up at this point however steadily it sends.
  int timeout_seconds = 60;
  // The largest answer taken (a minute of 48 kHz 16-bit stereo WAV is about 11 MB).
  size_t max_audio_bytes = size_t{32} << 20;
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
