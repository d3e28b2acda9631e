// Speech synthesis: what an engine offers (voices) and what it gives back (encoded audio).
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuvolet::backend {

struct Voice {
  std::string id;      // what a client names in a speech request
  std::string name;    // shown to the user
  std::string engine;  // "builtin" or "remote"
};

struct SpeechAudio {
  std::string bytes;
  std::string content_type;
};

// An engine could not produce the audio; `what()` is safe to show (no secrets, no addresses).
struct SpeechFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual std::vector<Voice> voices() const = 0;
  // Loads what the first request would otherwise wait for; failures wait for that request.
  virtual void warm_up() {}
  // `voice` is one of voices(); throws SpeechFailure.
  virtual SpeechAudio synthesize(std::string_view text, const Voice& voice) = 0;
};

}  // namespace nuvolet::backend
