/*
 * Checks the settings members of a request, lays them over what is saved, and joins the result
 * with the service's key. Each service is stored as one JSON document under its own setting name,
 * while its key sits in the KeyStore under a random reference that is itself a setting. Reads go
 * through saved(), stored_key() and then llm_from() or speech_from(). update() parses every given
 * service first, then reads, applies and writes under write_mutex_; llm_with() and speech_with()
 * do a similar overlay but save nothing. A service set in env_ takes precedence over its saved
 * values, and update() refuses to change it.
 */
#include "ai/ai_config.hpp"

#include <cmath>
#include <random>

#include "ai/service_client.hpp"
#include "base/utf8.hpp"
#include "http/validation.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kRefSetting = "ai.key_ref";
constexpr size_t kMaxUrlBytes = 2048;
constexpr size_t kMaxNameCodePoints = 200;
constexpr size_t kMaxKeyBytes = 4096;

std::string setting_name(AiService service) { return "ai." + std::string(service_name(service)); }

// The bytes must be compared as unsigned: where char is signed, the bytes of Chinese text would be
// negative and count as control characters.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Returns the trimmed text, possibly empty. The member must exist, so callers test contains()
// first.
std::string text_member(const json& members, const char* name, const std::string& label) {
  const json& v = members.at(name);
  if (!v.is_string()) throw ApiError(422, label + "必须是文字。");
  std::string s = utf8::trim(v.get<std::string>());
  if (!utf8::valid(s) || has_control(s)) throw ApiError(422, label + "含有不能用的字符。");
  return s;
}

// Accepts a whole number written as a float, so 512.0 passes and 512.5 does not. The range is
// tested on the double, before the cast, so a huge number is refused instead of overflowing int.
int int_member(const json& members, const char* name, const std::string& label, int min, int max) {
  const json& v = members.at(name);
  std::string range = label + "必须是 " + std::to_string(min) + " 到 " + std::to_string(max) + " 之间的整数。";
  if (!v.is_number_integer() && !(v.is_number_float() && std::floor(v.get<double>()) == v.get<double>()))
    throw ApiError(422, range);
  double d = v.get<double>();
  if (d < min || d > max) throw ApiError(422, range);
  return static_cast<int>(d);
}

// The preset whose base URL this is ("custom" for any other).
std::string provider_of(AiService service, const std::string& base_url) {
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Presets without a base URL are skipped, or an empty URL would match the first of them instead
  // of giving "custom".
  for (auto& p : presets(service))
    if (!p.base_url.empty() && p.base_url == url) return p.id;
  return "custom";
}

// 32 hex digits of 4 bits each make a 128-bit reference.
std::string random_ref() {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) out += digits[rd() % 16];
  return out;
}

}  // namespace

// An absent member stays nullopt and leaves the saved value alone, while a present but empty
// string is a value and clears it. Callers rely on that difference.
ServiceUpdate parse_service_update(AiService service, const json& members) {
  if (!members.is_object()) throw ApiError(422, "每项服务的设置必须是一个对象。");
  ServiceUpdate u;
  if (members.contains("provider")) {
    std::string id = text_member(members, "provider", "服务商");
    // Only the language model may have an empty provider, which means none is chosen; speech has
    // to name a preset.
    bool none = service == AiService::llm && id.empty();
    if (!none && !find_preset(service, id)) throw ApiError(422, "服务商不在预设列表里。");
    u.provider = id;
  }
  if (members.contains("base_url")) {
    std::string url = text_member(members, "base_url", "服务地址");
    std::string shp, path;
    // split_base_url() serves only as a check here and its results are dropped. An empty URL is
    // allowed and clears the saved one.
    if (!url.empty() && (url.size() > kMaxUrlBytes || url.find_first_of(" \t") != std::string::npos ||
                         !split_base_url(url, &shp, &path)))
      throw ApiError(422, "服务地址必须是 http:// 或 https:// 开头的网址。");
    while (!url.empty() && url.back() == '/') url.pop_back();
    u.base_url = url;
  }
  // One loop checks both names and writes through the pointer in the tuple. A voice sent for the
  // language model is ignored, not refused.
  for (auto [name, label, field] : {std::tuple{"model", "模型名称", &u.model}, std::tuple{"voice", "音色", &u.voice}}) {
    if (!members.contains(name) || (service == AiService::llm && std::string_view(name) == "voice")) continue;
    std::string v = text_member(members, name, label);
    if (utf8::length(v) > kMaxNameCodePoints) throw ApiError(422, std::string(label) + "太长了。");
    *field = v;
  }
  if (members.contains("api_key")) {
    const json& v = members.at("api_key");
    if (!v.is_string()) throw ApiError(422, "API 密钥必须是文字。");
    std::string key = utf8::trim(v.get<std::string>());
    if (key.size() > kMaxKeyBytes) throw ApiError(422, "API 密钥太长了。");
    // Printable ASCII without the space. An empty key passes the loop, which is how a removal
    // request gets through.
    for (unsigned char c : key)
      if (c < 0x21 || c > 0x7e) throw ApiError(422, "API 密钥只能包含英文字母、数字和符号。");
    u.api_key = key;
  }
  // For speech these three members are ignored without an error.
  if (service == AiService::llm) {
    if (members.contains("temperature")) {
      const json& v = members.at("temperature");
      if (!v.is_number() || v.get<double>() < 0 || v.get<double>() > kMaxTemperature)
        throw ApiError(422, "温度必须是 0 到 2 之间的数。");
      u.temperature = v.get<double>();
    }
    if (members.contains("max_tokens"))
      u.max_tokens = int_member(members, "max_tokens", "最长回复", kMinReplyTokens, kMaxReplyTokens);
    if (members.contains("context_tokens"))
      u.context_tokens = int_member(members, "context_tokens", "上下文大小", kMinContextTokens, kMaxContextTokens);
  }
  return u;
}

std::string key_hint(const std::string& key) {
  if (key.empty()) return "";
  // Shows at most a quarter of the key: 20 characters show the last 4, 10 show the last 2, and 3
  // show none, leaving just the dots.
  size_t shown = std::min<size_t>(4, key.size() / 4);
  return "••••" + key.substr(key.size() - shown);
}

AiConfig::AiConfig(Workspace& workspace, KeyStore& keys, EnvAiConfig env)
    : workspace_(workspace), keys_(keys), env_(std::move(env)) {}

// Starts from the defaults and replaces those the stored document has. A missing setting, or text
// that isn't a JSON object, gives the defaults: no provider for the language model, "builtin" for
// speech.
AiConfig::Saved AiConfig::saved(AiService service) {
  Saved s;
  if (service == AiService::speech) s.provider = "builtin";
  auto text = workspace_.with_store([&](Store& st, const fs::path&) { return st.setting(setting_name(service)); });
  if (!text) return s;
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return s;
  s.provider = doc.value("provider", s.provider);
  s.base_url = doc.value("base_url", "");
  s.model = doc.value("model", "");
  s.voice = doc.value("voice", "");
  s.temperature = doc.value("temperature", s.temperature);
  s.max_tokens = doc.value("max_tokens", s.max_tokens);
  s.context_tokens = doc.value("context_tokens", s.context_tokens);
  return s;
}

// Returns the reference the keys are filed under, creating and saving it on first use. It has to
// stay the same afterwards, since keys already stored are looked up by it.
std::string AiConfig::key_ref() {
  return workspace_.with_store([&](Store& st, const fs::path&) {
    if (auto ref = st.setting(kRefSetting)) return *ref;
    std::string ref = random_ref();
    st.set_setting(kRefSetting, ref);
    return ref;
  });
}

std::optional<StoredKey> AiConfig::stored_key(AiService service) {
  // Reference and folder are taken in the same with_store call so that they belong together.
  // Unlike key_ref(), this never creates a reference, so reading has no side effect.
  auto [ref, dir] = workspace_.with_store([&](Store& st, const fs::path& d) {
    return std::pair{st.setting(kRefSetting).value_or(""), d};
  });
  if (ref.empty()) return std::nullopt;  // no key was ever saved in this data folder
  return keys_.get(dir, ref, service);
}

LlmConfig AiConfig::llm_from(const Saved& s, std::string key) {
  LlmConfig c;
  c.provider = s.provider;
  // Without a provider the address, model and key keep their defaults, even if some are saved; the
  // numeric settings are still carried over.
  if (!s.provider.empty()) {
    c.base_url = s.base_url;
    c.model = s.model;
    c.api_key = std::move(key);
  }
  c.temperature = s.temperature;
  c.max_tokens = s.max_tokens;
  c.context_tokens = s.context_tokens;
  return c;
}

RemoteSpeechConfig AiConfig::speech_from(const Saved& s, std::string key) {
  RemoteSpeechConfig c;
  // The built-in voice is expressed as a default configuration, whatever address or model is still
  // saved.
  if (s.provider == "builtin") return c;
  c.base_url = s.base_url;
  c.model = s.model;
  // The saved voice wins, then the preset's hint; if both are empty, the default of
  // RemoteSpeechConfig stays.
  std::string voice = s.voice;
  if (voice.empty())
    if (auto* p = find_preset(AiService::speech, s.provider)) voice = p->voice_hint;
  if (!voice.empty()) c.voice = voice;
  c.api_key = std::move(key);
  return c;
}

// Overwrites just the members present in the update. The key isn't part of Saved, so each caller
// deals with u.api_key itself.
void AiConfig::apply(Saved& s, const ServiceUpdate& u) {
  if (u.provider) s.provider = *u.provider;
  if (u.base_url) s.base_url = *u.base_url;
  if (u.model) s.model = *u.model;
  if (u.voice) s.voice = *u.voice;
  if (u.temperature) s.temperature = *u.temperature;
  if (u.max_tokens) s.max_tokens = *u.max_tokens;
  if (u.context_tokens) s.context_tokens = *u.context_tokens;
}

LlmConfig AiConfig::llm() {
  if (env_.llm) return *env_.llm;
  Saved s = saved(AiService::llm);
  // With no provider chosen the key store isn't asked at all.
  if (s.provider.empty()) return llm_from(s, "");
  auto key = stored_key(AiService::llm);
  return llm_from(s, key ? key->key : "");
}

RemoteSpeechConfig AiConfig::speech() {
  if (env_.speech) return *env_.speech;
  Saved s = saved(AiService::speech);
  if (s.provider == "builtin") return speech_from(s, "");
  auto key = stored_key(AiService::speech);
  return speech_from(s, key ? key->key : "");
}

// Builds the answer for one service from the environment or the saved settings. The key is read
// only to derive has_key and key_hint and is never put into the result.
json AiConfig::describe_service(AiService service) {
  bool llm = service == AiService::llm;
  bool from_env = llm ? env_.llm.has_value() : env_.speech.has_value();
  json out;
  std::string key;
  std::string place(key_place_name(keys_.place()));
  if (from_env) {
    std::string base = llm ? env_.llm->base_url : env_.speech->base_url;
    // The environment configuration is described by its address, so the provider id is worked out
    // from it.
    out = {{"provider", provider_of(service, base)},
           {"base_url", base},
           {"model", llm ? env_.llm->model : env_.speech->model}};
    key = llm ? env_.llm->api_key : env_.speech->api_key;
    if (llm) {
      out["temperature"] = env_.llm->temperature;
      out["max_tokens"] = env_.llm->max_tokens;
      out["context_tokens"] = env_.llm->context_tokens;
    } else {
      out["voice"] = env_.speech->voice;
    }
  } else {
    Saved s = saved(service);
    out = {{"provider", s.provider}, {"base_url", s.base_url}, {"model", s.model}};
    if (llm) {
      out["temperature"] = s.temperature;
      out["max_tokens"] = s.max_tokens;
      out["context_tokens"] = s.context_tokens;
    } else {
      out["voice"] = s.voice;
    }
    // Looked up whatever the provider, so a key kept while the built-in voice is selected still
    // shows as present. The place reported is then where this key was found, not the store's
    // general one.
    if (auto stored = stored_key(service)) {
      key = stored->key;
      place = key_place_name(stored->place);
    }
  }
  out["has_key"] = !key.empty();
  out["key_hint"] = key_hint(key);
  out["from_env"] = from_env;
  out["key_store"] = place;
  return out;
}

json AiConfig::describe() { return {{"llm", describe_service(AiService::llm)}, {"speech", describe_service(AiService::speech)}}; }

json AiConfig::update(const json& body) {
  if (!body.contains("llm") && !body.contains("speech")) throw ApiError(422, "请求里没有 llm 或 speech 的设置。");
  // Everything is checked before anything is saved.
  std::vector<std::pair<AiService, ServiceUpdate>> updates;
  for (AiService service : {AiService::llm, AiService::speech}) {
    auto it = body.find(std::string(service_name(service)));
    // A null service counts as not sent.
    if (it == body.end() || it->is_null()) continue;
    bool from_env = service == AiService::llm ? env_.llm.has_value() : env_.speech.has_value();
    if (from_env)
      throw ApiError(409, service == AiService::llm
                              ? "AI 服务现在由环境变量 NUVOLET_LLM_* 设置，这里不能修改。"
                              : "语音服务现在由环境变量 NUVOLET_TTS_* 设置，这里不能修改。");
    updates.emplace_back(service, parse_service_update(service, *it));
  }
  // Held over the whole read, apply and write. Otherwise two requests changing different members
  // could both start from the same document, and the later write would undo the earlier one.
  std::lock_guard lock(write_mutex_);
  for (auto& [service, u] : updates) {
    Saved s = saved(service);
    apply(s, u);
    json doc = {{"provider", s.provider}, {"base_url", s.base_url}, {"model", s.model}};
    if (service == AiService::llm) {
      doc["temperature"] = s.temperature;
      doc["max_tokens"] = s.max_tokens;
      doc["context_tokens"] = s.context_tokens;
    } else {
      doc["voice"] = s.voice;
    }
    // An absent key leaves the stored one untouched, and an empty one removes it. This comes
    // before the settings are written, so if the key store throws, this service's settings stay as
    // they were.
    if (u.api_key) {
      std::string ref = key_ref();
      fs::path dir = workspace_.data_dir();
      if (u.api_key->empty()) keys_.remove(dir, ref, service);
      else keys_.put(dir, ref, service, *u.api_key);
    }
    workspace_.with_store([&](Store& st, const fs::path&) {
      st.set_setting(setting_name(service), doc.dump());
      return 0;
    });
  }
  return describe();
}

LlmConfig AiConfig::llm_with(const json& members) {
  ServiceUpdate u = parse_service_update(AiService::llm, members);
  LlmConfig c = env_.llm ? *env_.llm : llm_from(saved(AiService::llm), "");
  // The stored key is fetched only when neither the environment nor the request provides one. An
  // explicit empty key therefore tests the service without a key.
  if (!env_.llm && !u.api_key)
    if (auto key = stored_key(AiService::llm)) c.api_key = key->key;
  if (u.provider) c.provider = *u.provider;
  if (u.base_url) c.base_url = *u.base_url;
  if (u.model) c.model = *u.model;
  if (u.api_key) c.api_key = *u.api_key;
  if (u.temperature) c.temperature = *u.temperature;
  if (u.max_tokens) c.max_tokens = *u.max_tokens;
  if (u.context_tokens) c.context_tokens = *u.context_tokens;
  return c;
}

RemoteSpeechConfig AiConfig::speech_with(const json& members) {
  ServiceUpdate u = parse_service_update(AiService::speech, members);
  // With nothing to overlay, the environment's configuration is returned whole. The path below
  // rebuilds it from address, model, voice and key alone.
  if (env_.speech && !u.provider && !u.base_url && !u.model && !u.voice && !u.api_key) return *env_.speech;
  Saved s = saved(AiService::speech);
  if (env_.speech) {
    // The provider must be replaced too: a saved "builtin" would make speech_from() drop the
    // environment's address and key.
    s.provider = provider_of(AiService::speech, env_.speech->base_url);
    s.base_url = env_.speech->base_url;
    s.model = env_.speech->model;
    s.voice = env_.speech->voice;
  }
  apply(s, u);
  std::string key;
  // The request's key wins even when empty, then the environment's, then the stored one.
  if (u.api_key) key = *u.api_key;
  else if (env_.speech) key = env_.speech->api_key;
  else if (auto stored = stored_key(AiService::speech)) key = stored->key;
  return speech_from(s, key);
}

}  // namespace nuvolet::backend
