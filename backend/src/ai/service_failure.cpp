/*
 * Turns a failed call to the service into a kind and a Chinese sentence. An HTTP status, a
 * transport error and an error object inside a reply have separate entry points, and the error
 * object goes through the status rules when it carries a usable code. Sentences built from a body
 * end with the service's own message, which is parsed, trimmed and shortened first. None of the
 * builders knows the key, so masking it with without_key is a separate step on the finished text.
 */
#include "ai/service_failure.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/utf8.hpp"

namespace nuvolet::backend {

using nlohmann::json;

namespace {

// Read in both directions, so kinds and names must each stay unique. A kind left out of the table
// would be reported as "server", and the array size has to grow with a new row.
constexpr std::array<std::pair<FailureKind, std::string_view>, 9> kNames = {{
    {FailureKind::auth, "auth"},
    {FailureKind::not_found, "not_found"},
    {FailureKind::rate_limited, "rate_limited"},
    {FailureKind::unreachable, "unreachable"},
    {FailureKind::timeout, "timeout"},
    {FailureKind::certificate, "certificate"},
    {FailureKind::server, "server"},
    {FailureKind::bad_response, "bad_response"},
    {FailureKind::cut_off, "cut_off"},
}};

constexpr size_t kMessageCodePoints = 200;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether a service's message says the model does not exist (some answer 400 or 422 for it).
bool says_model_missing(std::string_view body) {
  // The body is searched as plain lower-case text, so this works for any JSON shape and for bodies
  // that are not JSON. A phrase such as "not found" counts only if "model" also appears somewhere.
  std::string text = lower(body);
  bool model = text.find("model") != std::string::npos;
  return model && (text.find("not found") != std::string::npos || text.find("does not exist") != std::string::npos ||
                   text.find("not exist") != std::string::npos || text.find("model_not_found") != std::string::npos ||
                   text.find("unknown model") != std::string::npos || text.find("invalid model") != std::string::npos);
}

std::string with_message(std::string sentence, std::string_view body) {
  std::string message = service_message(body);
  if (!message.empty()) sentence += "服务说：" + message;
  return sentence;
}

}  // namespace

std::string_view kind_name(FailureKind kind) {
  for (auto& [k, name] : kNames)
    if (k == kind) return name;
  return "server";
}

std::optional<FailureKind> kind_from_name(std::string_view name) {
  for (auto& [k, n] : kNames)
    if (n == name) return k;
  return std::nullopt;
}

std::string service_message(std::string_view body) {
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object, so
  // the message stays empty.
  json doc = json::parse(body, nullptr, false);
  std::string message;
  if (doc.is_object()) {
    // Takes a plain string or the "message" string inside an object; other types leave the message
    // empty, so the next member is tried.
    auto pick = [&](const json& v) {
      if (v.is_string()) message = v.get<std::string>();
      else if (v.is_object()) {
        if (auto m = v.find("message"); m != v.end() && m->is_string()) message = m->get<std::string>();
      }
    };
    if (auto e = doc.find("error"); e != doc.end()) pick(*e);
    if (message.empty())
      if (auto m = doc.find("message"); m != doc.end()) pick(*m);
    if (message.empty())
      if (auto d = doc.find("detail"); d != doc.end()) pick(*d);
  }
  if (!utf8::valid(message)) return "";
  message = utf8::trim(message);
  // The limit counts code points, not bytes, so a Chinese character is not cut in half; a
  // shortened message gets "…" on top of the 200.
  return utf8::truncate(message, kMessageCodePoints);
}

// The order of the tests decides the kind. A refused key wins over anything in the body, while a
// missing model wins over the later statuses: 400 or even 500 with "model x does not exist"
// becomes not_found, and a plain 400 falls through to the last line as server.
ServiceFailure failure_from_status(int status, std::string_view body) {
  std::string code = "（" + std::to_string(status) + "）";
  if (status == 401 || status == 403)
    return {FailureKind::auth, with_message("AI 服务拒绝了 API 密钥" + code + "，请检查密钥是否正确、是否还有效。", body)};
  if (status == 404 || says_model_missing(body))
    return {FailureKind::not_found, with_message("AI 服务找不到这个模型或地址" + code + "，请检查模型名称和服务地址。", body)};
  if (status == 429)
    return {FailureKind::rate_limited,
            with_message("AI 服务说请求太多或额度已用完" + code + "，请稍后再试，或检查账户余额。", body)};
  if (status == 408 || status == 504)
    return {FailureKind::timeout, with_message("AI 服务等待超时" + code + "，请稍后再试。", body)};
  if (status >= 500) return {FailureKind::server, with_message("AI 服务自身出错了" + code + "。", body)};
  return {FailureKind::server, with_message("AI 服务没有接受这个请求" + code + "。", body)};
}

ServiceFailure failure_from_transport(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return {FailureKind::unreachable, "连接不上 AI 服务：地址没有回应，请检查服务地址和服务是否已经启动。"};
    case httplib::Error::ConnectionTimeout:
    case httplib::Error::Read:
      if (error == httplib::Error::ConnectionTimeout)
        return {FailureKind::timeout, "连接 AI 服务超时，请检查网络和服务地址。"};
      // Reached only for Read: the connection was made, but reading the answer failed.
      return {FailureKind::timeout, "AI 服务太久没有回应，请稍后再试。"};
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
      return {FailureKind::certificate, "AI 服务的证书无法验证，连接已被拒绝。请检查服务地址，或系统时间是否正确。"};
    default:
      return {FailureKind::unreachable, "连接不上 AI 服务（" + httplib::to_string(error) + "），请检查服务地址和网络。"};
  }
}

ServiceFailure failure_from_error_object(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  int code = 0;
  if (doc.is_object()) {
    if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
      // "code" is tried before "status", and the first one that gives a non-zero number ends the
      // search.
      for (const char* member : {"code", "status"}) {
        auto c = e->find(member);
        if (c == e->end()) continue;
        if (c->is_number_integer()) code = c->get<int>();
        else if (c->is_string()) {
          const std::string& s = c->get_ref<const std::string&>();
          // Only three-digit strings are taken as a status: "429" becomes 429, while
          // "model_not_found" leaves the code at 0 for the text search below. The length check
          // also keeps stoi within range.
          if (s.size() == 3 && std::all_of(s.begin(), s.end(), ::isdigit)) code = std::stoi(s);
        }
        if (code) break;
      }
    }
  }
  if (code >= 400 && code < 600) return failure_from_status(code, body);
  // Without a usable status the text decides; 404 is passed in to select the not_found sentence,
  // so that number appears in the detail although the service did not send it.
  if (says_model_missing(body)) return failure_from_status(404, body);
  return {FailureKind::server, with_message("AI 服务在回复中途报告了错误。", body)};
}

ServiceFailure bad_response(std::string_view what) {
  return {FailureKind::bad_response,
          "这个地址的回答不像 OpenAI 兼容的 AI 服务（" + std::string(what) + "），请检查服务地址是否正确。"};
}

std::string without_key(std::string text, const std::string& key) {
  // Keys under four bytes are left alone. This also keeps an empty key out of the loop, where find
  // would match at position 0 forever.
  if (key.size() < 4) return text;
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), "••••");
  return text;
}

// The cause may be a finished sentence, so its closing "。" is taken off before one is added:
// "请稍后再试。" gives "回复被中断了：请稍后再试。" with a single stop. An empty cause gives just "回复被中断了。".
ServiceFailure cut_off(std::string_view cause) {
  std::string detail = "回复被中断了";
  constexpr std::string_view kStop = "。";
  while (cause.ends_with(kStop)) cause.remove_suffix(kStop.size());
  if (!cause.empty()) detail += "：" + std::string(cause);
  return {FailureKind::cut_off, detail + "。"};
}

}  // namespace nuvolet::backend
