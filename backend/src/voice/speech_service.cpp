/*
 * Turns a checked speech request into audio: it picks an engine, looks in a cache and synthesizes
 * on a miss. The remote engine is built anew from the current configuration for each listing or
 * request, while the others stay in engines_ for the life of the service. The cache is a list in
 * order of use plus a map of iterators into it; cached() and remember() change both under
 * cache_mutex_, which is not held during synthesis.
 */
#include "voice/speech_service.hpp"

#include "voice/espeak_engine.hpp"
#include "base/utf8.hpp"
#include "http/validation.hpp"

namespace nuvolet::backend {

using nlohmann::json;

SpeechRequest parse_speech_request(const json& body) {
  SpeechRequest r;
  auto text = body.find("text");
  if (text == body.end() || !text->is_string()) throw ApiError(422, "The field 'text' must be a string.");
  r.text = utf8::trim(text->get<std::string>());
  if (!utf8::valid(r.text)) throw ApiError(422, "The field 'text' must be valid UTF-8.");
  if (r.text.empty()) throw ApiError(422, "The field 'text' must not be empty.");
  if (utf8::length(r.text) > kMaxSpeechText)
    throw ApiError(422, "The field 'text' must be at most " + std::to_string(kMaxSpeechText) + " characters.");
  if (auto voice = body.find("voice"); voice != body.end() && !voice->is_null()) {
    if (!voice->is_string()) throw ApiError(422, "The field 'voice' must be a string.");
    // Null and "" leave the voice unset, and speak() then takes the first voice offered.
    if (!voice->get_ref<const std::string&>().empty()) r.voice = voice->get<std::string>();
  }
  return r;
}

SpeechService::SpeechService(std::function<RemoteSpeechConfig()> remote) : remote_(std::move(remote)) {
  engines_.push_back(std::make_unique<EspeakEngine>());
}

// Captured by value, since the caller's configuration may be gone when a request asks for it.
SpeechService::SpeechService(const RemoteSpeechConfig& remote) : SpeechService([remote] { return remote; }) {}

std::unique_ptr<SpeechEngine> SpeechService::remote_engine() const {
  if (!remote_) return nullptr;
  RemoteSpeechConfig config = remote_();
  if (!config.enabled()) return nullptr;
  return std::make_unique<RemoteSpeechEngine>(std::move(config));
}

SpeechService::SpeechService(std::vector<std::unique_ptr<SpeechEngine>> engines) : engines_(std::move(engines)) {}

std::vector<Voice> SpeechService::voices() const {
  std::vector<Voice> out;
  if (auto remote = remote_engine()) out = remote->voices();
  for (auto& e : engines_)
    for (auto& v : e->voices()) out.push_back(std::move(v));
  return out;
}

void SpeechService::warm_up() {
  for (auto& e : engines_) e->warm_up();
}

SpeechAudio SpeechService::speak(const SpeechRequest& request, bool* from_cache) {
  SpeechEngine* engine = nullptr;
  Voice voice;
  // Read once, so the engine and the cache key rest on the same configuration even if it changes
  // meanwhile.
  RemoteSpeechConfig config = remote_ ? remote_() : RemoteSpeechConfig{};
  std::unique_ptr<SpeechEngine> remote = config.enabled() ? std::make_unique<RemoteSpeechEngine>(config) : nullptr;
  std::string service;  // the remote service's address and model: a changed one makes new audio
  auto consider = [&](SpeechEngine* e) {
    for (auto& v : e->voices()) {
      // The first match wins, so the remote voice hides a later one with the same id.
      if (engine == nullptr && (!request.voice || v.id == *request.voice)) {
        engine = e;
        voice = v;
      }
    }
  };
  if (remote) {
    consider(remote.get());
    service = config.base_url + '\n' + config.model + '\n';
  }
  for (auto& e : engines_) consider(e.get());
  if (!engine) throw ApiError(422, "The field 'voice' names no voice of GET /voices.");
  std::string key = (engine == remote.get() ? service : std::string()) + voice.id + '\n' + request.text;
  if (auto hit = cached(key)) {
    if (from_cache) *from_cache = true;
    return *hit;
  }
  // A throw here skips remember(), so a failure is not cached and the next request tries again.
  auto audio = std::make_shared<const SpeechAudio>(engine->synthesize(request.text, voice));
  remember(key, audio);
  if (from_cache) *from_cache = false;
  return *audio;
}

SpeechAudio SpeechService::speak_builtin(std::string_view text) {
  for (auto& e : engines_)
    for (auto& v : e->voices())
      if (v.engine == "builtin") return e->synthesize(text, v);
  throw SpeechFailure("No built-in voice is available.");
}

std::shared_ptr<const SpeechAudio> SpeechService::cached(const std::string& key) {
  std::lock_guard lock(cache_mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  // Moves the node to the front without copying it; the iterator in by_key_ stays valid.
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->audio;
}

void SpeechService::remember(const std::string& key, std::shared_ptr<const SpeechAudio> audio) {
  std::lock_guard lock(cache_mutex_);
  // The key may be there already when two requests made the same audio at once. Audio over the
  // whole limit would push out everything else and then itself.
  if (by_key_.count(key) || audio->bytes.size() > kSpeechCacheBytes) return;
  recent_.push_front({key, audio});
  by_key_[key] = recent_.begin();
  cache_bytes_ += audio->bytes.size();
  // With 30 MiB held, 5 MiB more makes 35, and the least recently used go until at most 32 remain.
  // The new entry is at the front and fits by itself, so it stays.
  while (cache_bytes_ > kSpeechCacheBytes) {
    cache_bytes_ -= recent_.back().audio->bytes.size();
    // Comes before pop_back(), which destroys the key used here.
    by_key_.erase(recent_.back().key);
    recent_.pop_back();
  }
}

}  // namespace nuvolet::backend
