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
    if (!voice->get_ref<const std::string&>().empty()) r.voice = voice->get<std::string>();
  }
  return r;
}

SpeechService::SpeechService(const RemoteSpeechConfig& remote) {
  if (remote.enabled()) engines_.push_back(std::make_unique<RemoteSpeechEngine>(remote));
  engines_.push_back(std::make_unique<EspeakEngine>());
}

SpeechService::SpeechService(std::vector<std::unique_ptr<SpeechEngine>> engines) : engines_(std::move(engines)) {}

std::vector<Voice> SpeechService::voices() const {
  std::vector<Voice> out;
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
  for (auto& e : engines_) {
    for (auto& v : e->voices()) {
      if (engine == nullptr && (!request.voice || v.id == *request.voice)) {
        engine = e.get();
        voice = v;
      }
    }
  }
  if (!engine) throw ApiError(422, "The field 'voice' names no voice of GET /voices.");
  std::string key = voice.id + '\n' + request.text;
  if (auto hit = cached(key)) {
    if (from_cache) *from_cache = true;
    return *hit;
  }
  auto audio = std::make_shared<const SpeechAudio>(engine->synthesize(request.text, voice));
  remember(key, audio);
  if (from_cache) *from_cache = false;
  return *audio;
}

std::shared_ptr<const SpeechAudio> SpeechService::cached(const std::string& key) {
  std::lock_guard lock(cache_mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->audio;
}

void SpeechService::remember(const std::string& key, std::shared_ptr<const SpeechAudio> audio) {
  std::lock_guard lock(cache_mutex_);
  if (by_key_.count(key) || audio->bytes.size() > kSpeechCacheBytes) return;
  recent_.push_front({key, audio});
  by_key_[key] = recent_.begin();
  cache_bytes_ += audio->bytes.size();
  while (cache_bytes_ > kSpeechCacheBytes) {
    cache_bytes_ -= recent_.back().audio->bytes.size();
    by_key_.erase(recent_.back().key);
    recent_.pop_back();
  }
}

}  // namespace nuvolet::backend
