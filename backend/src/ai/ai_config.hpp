// The configuration of the AI services (the language model and speech) that the user saves on the
// AI service page: kept in the store's settings, the keys in the key store, the NUVOLET_LLM_* and
// NUVOLET_TTS_* variables winning where set. Every use asks for the current values, so a saved
// change counts from the next request on. Safe to call from several threads.
#pragma once
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ai/ai_presets.hpp"
#include "ai/key_store.hpp"
#include "ai/openai_provider.hpp"
#include "store/workspace.hpp"
#include "voice/remote_speech.hpp"

namespace nuvolet::backend {

inline constexpr double kMaxTemperature = 2.0;
inline constexpr int kMinReplyTokens = 16, kMaxReplyTokens = 8192;
inline constexpr int kMinContextTokens = 1024, kMaxContextTokens = 1048576;

// What the environment sets; nullopt where it sets nothing for that service.
struct EnvAiConfig {
  std::optional<LlmConfig> llm;
  std::optional<RemoteSpeechConfig> speech;
};

// One service's members of a PUT body or of an unsaved test configuration, checked: absent
// members stay nullopt. `api_key` "" removes the key.
struct ServiceUpdate {
  std::optional<std::string> provider, base_url, model, voice, api_key;
  std::optional<double> temperature;
  std::optional<int> max_tokens, context_tokens;
};
// 422 (ApiError, Chinese detail) for members of the wrong type or out of range, a base URL that
// is not http(s), an unknown provider, a key with characters no key has.
ServiceUpdate parse_service_update(AiService service, const nlohmann::json& members);

// "••••abcd": at most the last four characters (fewer for a short key); "" without a key.
std::string key_hint(const std::string& key);

class AiConfig {
 public:
  AiConfig(Workspace& workspace, KeyStore& keys, EnvAiConfig env);

  // The configuration in force, key included (never to be logged or answered).
  LlmConfig llm();
  RemoteSpeechConfig speech();  // enabled() false: the built-in voice speaks

  // The GET /ai/config body (no key, only its hint).
  nlohmann::json describe();
  // PUT /ai/config: saves the members given; 409 for a service the environment sets, 422 for bad
  // members. Returns the new describe().
  nlohmann::json update(const nlohmann::json& body);

  // The configuration in force with unsaved members laid over it (POST /ai/test, /ai/models).
  LlmConfig llm_with(const nlohmann::json& members);
  RemoteSpeechConfig speech_with(const nlohmann::json& members);

 private:
  struct Saved {
    std::string provider, base_url, model, voice;
    double temperature = 0.8;
    int max_tokens = 512;
    int context_tokens = 8192;
  };
  Saved saved(AiService service);
  std::string key_ref();
  std::optional<StoredKey> stored_key(AiService service);
  nlohmann::json describe_service(AiService service);
  static LlmConfig llm_from(const Saved& s, std::string key);
  static RemoteSpeechConfig speech_from(const Saved& s, std::string key);
  static void apply(Saved& s, const ServiceUpdate& u);

  Workspace& workspace_;
  KeyStore& keys_;
  EnvAiConfig env_;
  std::mutex write_mutex_;  // one PUT at a time
};

}  // namespace nuvolet::backend
