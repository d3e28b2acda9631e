#include "ai/openai_provider.hpp"

#include <httplib.h>

#include "ai/service_client.hpp"

namespace nuvolet::backend {

using nlohmann::json;

bool CompletionStreamParser::feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_text,
                                  std::string* error) {
  buffer_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view l(buffer_.data() + start, nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!line(l, on_text, error)) {
      buffer_.erase(0, nl + 1);
      return false;
    }
    if (stopped_) break;
  }
  buffer_.erase(0, std::min(start, buffer_.size()));
  return true;
}

bool CompletionStreamParser::line(std::string_view l, const std::function<bool(std::string_view)>& on_text,
                                  std::string* error) {
  if (l.substr(0, 5) != "data:") return true;  // comments, event names, blank lines
  l.remove_prefix(5);
  while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
  if (l == "[DONE]") {
    finished_ = true;
    return true;
  }
  json chunk = json::parse(l, nullptr, false);
  if (chunk.is_discarded() || !chunk.is_object()) {
    if (error) *error = "malformed chunk in the completion stream";
    return false;
  }
  if (chunk.contains("error")) {
    if (error) *error = "the completion stream reported an error";
    return false;
  }
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return true;
  const json& choice = (*choices)[0];
  if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
    if (auto c = d->find("content"); c != d->end() && c->is_string()) {
      const auto& text = c->get_ref<const std::string&>();
      if (!text.empty() && !on_text(text)) stopped_ = true;
    }
  }
  if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string()) finished_ = true;
  return true;
}

std::optional<ServiceFailure> OpenAiProvider::stream(const json& messages, const StreamHandlers& handlers) const {
  std::string shp, prefix;
  if (!split_base_url(config_.base_url, &shp, &prefix)) return bad_response("服务地址不是 http(s) 地址");
  auto client = service_client(shp, {10, config_.timeout_seconds, config_.timeout_seconds});

  httplib::Request req;
  req.method = "POST";
  req.path = prefix + "/chat/completions";
  req.set_header("Accept", "text/event-stream");
  req.set_header("Content-Type", "application/json");
  if (!config_.api_key.empty()) req.set_header("Authorization", "Bearer " + config_.api_key);
  req.body = json{{"model", config_.model},
                  {"messages", messages},
                  {"stream", true},
                  {"temperature", config_.temperature},
                  {"max_tokens", config_.max_tokens}}
                 .dump(-1, ' ', false, json::error_handler_t::replace);

  int status = 0;
  std::string error_body;
  CompletionStreamParser parser;
  bool parse_ok = true;
  std::string parse_error;
  req.response_handler = [&](const httplib::Response& r) {
    status = r.status;
    return true;
  };
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    if (status < 200 || status >= 300) {
      if (error_body.size() < 64 * 1024) error_body.append(data, len);
      return true;
    }
    if (!parser.feed(std::string_view(data, len), handlers.on_text, &parse_error)) {
      parse_ok = false;
      return false;
    }
    return !parser.stopped();
  };
  auto res = client->send(req);
  if (!parse_ok) return cut_off(parse_error);
  if (parser.stopped()) return std::nullopt;
  if (status != 0 && (status < 200 || status >= 300)) return failure_from_status(status, error_body);
  if (!res) return failure_from_transport(res.error());
  if (!parser.finished()) return cut_off("回复没有说完连接就断了");
  return std::nullopt;
}

}  // namespace nuvolet::backend
