/*
 * Tries a chat or speech service with one short request and reports the latency together with a
 * sample or a failure. test_llm and test_speech turn away incomplete settings, copy the config
 * with the test's own time limits and pass the copy to with_v1_retry. That runs ask_llm or
 * ask_speech on the typed URL and, for some failures, once more with "/v1" added. Failures come
 * back inside ConnectionOutcome, and to_json turns that into the answer's members.
 */
#include "ai/connection_test.hpp"

#include <chrono>

#include "ai/model_list.hpp"
#include "ai/service_client.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

// Counted in code points, not bytes; it decides both when the stream is stopped and where the
// sample is cut.
constexpr size_t kSampleCodePoints = 40;
constexpr const char* kTestPrompt = "你好！请用一句简短的话打个招呼。";
constexpr const char* kSpeechLine = "你好，我是你的桌面伙伴。";

long long ms_since(Steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// Whether a failure may come from a base URL missing its "/v1" (the service answered, but not there).
bool may_miss_v1(const std::string& base_url, const ServiceFailure& f) {
  // Only these three kinds lead to a second request; any other failure is reported after the
  // first.
  if (f.kind != FailureKind::not_found && f.kind != FailureKind::bad_response && f.kind != FailureKind::server)
    return false;
  std::string shp, path;
  if (!split_base_url(base_url, &shp, &path)) return false;
  // The length test comes first because size() - 3 would wrap around on a shorter path. "/v1"
  // gives false, while "/api" or an empty path gives true.
  return path.size() < 3 || path.compare(path.size() - 3, 3, "/v1") != 0;
}

std::string with_v1(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return base_url + "/v1";
}

ConnectionOutcome ask_llm(const LlmConfig& config) {
  ConnectionOutcome out;
  Steady::time_point start = Steady::now();
  bool first = true;
  json messages = json::array({{{"role", "user"}, {"content", kTestPrompt}}});
  StreamHandlers handlers;
  handlers.on_text = [&](std::string_view text) {
    // Blank pieces before the first visible text neither stop the clock nor enter the sample, so
    // the latency is the time to real words.
    if (first && !utf8::trim(std::string(text)).empty()) {
      out.latency_ms = ms_since(start);
      first = false;
    }
    if (!first) out.sample += text;
    // False ends the stream as soon as the sample is long enough. The provider reports such a stop
    // as no failure, so the test need not wait for the rest of the reply.
    return utf8::length(out.sample) < kSampleCodePoints;
  };
  out.failure = OpenAiProvider(config).stream(messages, handlers);
  // A stream that ended well but brought only reasoning or blanks leaves `first` set and counts as
  // a failure.
  if (!out.failure && first) out.failure = bad_response("回复里没有文字");
  // A 200 answer that carried no event of a completion stream (a web page, another body).
  if (out.failure && out.failure->kind == FailureKind::cut_off && first)
    out.failure = bad_response("没有收到流式的 chat/completions 回答");
  if (out.failure) {
    // If words did arrive before the failure, the time to them is kept.
    if (first) out.latency_ms = ms_since(start);
    out.failure->detail = without_key(out.failure->detail, config.api_key);
  }
  // The last piece may have carried the sample past the limit, so it is cut here.
  out.sample = utf8::trim(utf8::truncate(out.sample, kSampleCodePoints));
  return out;
}

std::string base64(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for inputs of zero or one byte.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended over their neighbours
    // where char is signed.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += table[(n >> s) & 63];
  }
  // One or two bytes are left over, padded to four characters: the single byte "M" (0x4D) becomes
  // "TQ==".
  if (size_t rest = bytes.size() - i) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += rest == 2 ? table[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

ConnectionOutcome ask_speech(const RemoteSpeechConfig& config) {
  ConnectionOutcome out;
  Steady::time_point start = Steady::now();
  std::string shp, prefix;
  if (!split_base_url(config.base_url, &shp, &prefix)) {
    out.failure = bad_response("服务地址不是 http(s) 地址");
    return out;
  }
  auto client = service_client(shp, {10, config.timeout_seconds, config.timeout_seconds});
  httplib::Headers headers;
  if (!config.api_key.empty()) headers.emplace("Authorization", "Bearer " + config.api_key);
  std::string body = json{{"model", config.model}, {"input", kSpeechLine}, {"voice", config.voice}}.dump();
  auto res = client->Post(prefix + "/audio/speech", headers, body, "application/json");
  // Post returns once the whole body is in, so this covers the complete audio and not just its
  // start.
  out.latency_ms = ms_since(start);
  // The checks run from transport to status to content, as res may only be read once it is known
  // to hold a response. Parameters of the content type are dropped from the data URL: "audio/mpeg;
  // rate=24000" gives "data:audio/mpeg;base64,".
  if (!res) out.failure = failure_from_transport(res.error());
  else if (res->status < 200 || res->status >= 300) out.failure = failure_from_status(res->status, res->body);
  else if (std::string type = res->get_header_value("Content-Type"); type.rfind("audio/", 0) != 0 || res->body.empty())
    out.failure = bad_response("回答里没有音频");
  else out.sample = "data:" + type.substr(0, type.find(';')) + ";base64," + base64(res->body);
  if (out.failure) out.failure->detail = without_key(out.failure->detail, config.api_key);
  return out;
}

// Runs `ask` on the typed URL and, where that fails in a way a missing "/v1" explains, on the URL
// with it; a passing second try is offered as the fix.
template <typename Config, typename Ask>
ConnectionOutcome with_v1_retry(const Config& config, Ask ask) {
  ConnectionOutcome out = ask(config);
  if (out.failure && may_miss_v1(config.base_url, *out.failure)) {
    Config fixed = config;
    fixed.base_url = with_v1(config.base_url);
    // Only the success of the second try matters. `out` keeps the first failure, so the caller
    // gets that cause along with the suggested URL.
    if (!ask(fixed).failure) out.suggested_base_url = fixed.base_url;
  }
  return out;
}

}  // namespace

json to_json(const ConnectionOutcome& o) {
  json out = {{"ok", !o.failure},
              {"latency_ms", o.latency_ms},
              {"sample", o.sample},
              {"suggested_base_url", o.suggested_base_url ? json(*o.suggested_base_url) : json(nullptr)}};
  // "kind" and "detail" exist only on failure, whereas "suggested_base_url" is always present and
  // may be null.
  if (o.failure) {
    out["kind"] = kind_name(o.failure->kind);
    out["detail"] = o.failure->detail;
  }
  return out;
}

ConnectionOutcome test_llm(const LlmConfig& config, const TestLimits& limits) {
  if (!config.enabled()) {
    ConnectionOutcome out;
    out.failure = ServiceFailure{FailureKind::bad_response, "请先填写服务地址和模型名称。"};
    return out;
  }
  LlmConfig c = config;
  // Both limits must be lowered, since the provider waits for the first byte as long as the larger
  // of the two: with 30 and an untouched 60 it would wait 60 seconds.
  c.timeout_seconds = limits.read_seconds;
  c.first_byte_seconds = limits.read_seconds;
  c.max_tokens = 64;
  return with_v1_retry(c, ask_llm);
}

ConnectionOutcome test_speech(const RemoteSpeechConfig& config, const std::function<SpeechAudio(std::string_view)>& builtin,
                              const TestLimits& limits) {
  // Both fields empty selects the built-in voice; with just one filled in, the config goes on to
  // the enabled() check.
  if (config.base_url.empty() && config.model.empty()) {
    ConnectionOutcome out;
    Steady::time_point start = Steady::now();
    // Only SpeechFailure becomes an outcome; another exception from `builtin` reaches the caller.
    // The latency is set on success and on failure.
    try {
      SpeechAudio audio = builtin(kSpeechLine);
      out.sample = "data:" + audio.content_type + ";base64," + base64(audio.bytes);
    } catch (const SpeechFailure& e) {
      out.failure = ServiceFailure{FailureKind::server, std::string("内置语音没有合成出声音：") + e.what()};
    }
    out.latency_ms = ms_since(start);
    return out;
  }
  if (!config.enabled()) {
    ConnectionOutcome out;
    out.failure = ServiceFailure{FailureKind::bad_response, "请先填写服务地址和模型名称。"};
    return out;
  }
  RemoteSpeechConfig c = config;
  c.timeout_seconds = limits.read_seconds;
  return with_v1_retry(c, ask_speech);
}

}  // namespace nuvolet::backend
