// The built-in speech engine: espeak-ng (linked), speaking Mandarin. Needs no setup; its voices
// are variants of the Mandarin voice, the first (higher and softer) being the default.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>

#include "voice/speech_engine.hpp"

namespace nuvolet::backend {

class EspeakEngine : public SpeechEngine {
 public:
  std::vector<Voice> voices() const override;
  // A WAV file (16-bit mono PCM).
  SpeechAudio synthesize(std::string_view text, const Voice& voice) override;
  // Starts the synthesizer and loads the Mandarin dictionary.
  void warm_up() override;

  // The samples as the synthesizer hands them out, a chunk at a time (false stops); returns the
  // sample rate. Throws SpeechFailure.
  int synthesize_samples(std::string_view text, const Voice& voice,
                         const std::function<bool(const int16_t*, size_t)>& on_samples);

 private:
  int ensure_started();  // the caller holds mutex_
  // espeak-ng keeps one global synthesizer: one request at a time.
  static std::mutex mutex_;
  static int sample_rate_;
};

}  // namespace nuvolet::backend
