// What the speech routes stand on: the engines, the voices they offer, the default voice and a
// cache of recent audio by text and voice.
#pragma once
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "voice/remote_speech.hpp"
#include "voice/speech_engine.hpp"

namespace nuvolet::backend {

inline constexpr size_t kMaxSpeechText = 500;            // code points
inline constexpr size_t kSpeechCacheBytes = 32u << 20;  // audio kept for repeated requests

struct SpeechRequest {
  std::string text;  // trimmed
  std::optional<std::string> voice;
};
// 422 (ApiError) for empty text, text over kMaxSpeechText, or members of the wrong type.
SpeechRequest parse_speech_request(const nlohmann::json& body);

class SpeechService {
 public:
  // The remote engine when configured (its voice first, the default), then the built-in one.
  // `remote` is asked at each request, so a saved change counts from the next one on.
  explicit SpeechService(std::function<RemoteSpeechConfig()> remote);
  explicit SpeechService(const RemoteSpeechConfig& remote);
  // For tests: the given engines, in order of preference.
  explicit SpeechService(std::vector<std::unique_ptr<SpeechEngine>> engines);

  std::vector<Voice> voices() const;
  void warm_up();
  // 422 (ApiError) for an unknown voice; SpeechFailure when the engine fails. `from_cache` tells
  // whether the audio was made before.
  SpeechAudio speak(const SpeechRequest& request, bool* from_cache = nullptr);
  // The text in the first built-in voice, uncached (the connection test of the built-in voice).
  SpeechAudio speak_builtin(std::string_view text);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const SpeechAudio> audio;
  };
  std::shared_ptr<const SpeechAudio> cached(const std::string& key);
  void remember(const std::string& key, std::shared_ptr<const SpeechAudio> audio);

  std::unique_ptr<SpeechEngine> remote_engine() const;  // nullptr when none is configured

  std::function<RemoteSpeechConfig()> remote_;
  std::vector<std::unique_ptr<SpeechEngine>> engines_;
  std::mutex cache_mutex_;
  std::list<Entry> recent_;  // most recently used first
  std::map<std::string, std::list<Entry>::iterator> by_key_;
  size_t cache_bytes_ = 0;
};

}  // namespace nuvolet::backend
