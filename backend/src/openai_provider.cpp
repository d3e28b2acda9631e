/*
 * Sends a chat-completions request over cpp-httplib and hands the reply's text to a callback as it
 * arrives. The base URL is split into client address and path prefix, then the response status
 * decides whether the body is read at all. Body bytes go to a line parser that lives for one
 * request, buffers partial lines and remembers whether the reply finished or the callback asked to
 * stop. The outcome is judged only after the request has ended, from those flags, the status and
 * the transport result.
 */
#include "openai_provider.hpp"

#include <httplib.h>

namespace nuvolet::backend {

using nlohmann::json;

bool split_base_url(const std::string& url, std::string* shp, std::string* path) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return false;
  auto path_start = url.find('/', scheme_end + 3);
  *shp = url.substr(0, path_start);
  *path = path_start == std::string::npos ? "" : url.substr(path_start);
  while (!path->empty() && path->back() == '/') path->pop_back();
  // False when nothing stands between "://" and the path, though both outputs have been written by
  // then.
  return shp->size() > scheme_end + 3;
}

bool CompletionStreamParser::feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_text,
                                  std::string* error) {
  // Network blocks can end anywhere, even inside a character, so bytes wait here until their line
  // feed arrives.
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
  // Erased after the loop because the lines handed out are views into this buffer.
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
  // With exceptions off, bad JSON comes back as a discarded value, tested next.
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
  // A chunk without choices carries no text and is no error.
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return true;
  const json& choice = (*choices)[0];
  if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
    if (auto c = d->find("content"); c != d->end() && c->is_string()) {
      // The view given to the callback points into this chunk, so it is valid only during the
      // call.
      const auto& text = c->get_ref<const std::string&>();
      // A stop still returns true below: it is the caller's wish, not a malformed stream.
      if (!text.empty() && !on_text(text)) stopped_ = true;
    }
  }
  // Anything but a string, such as the null of a chunk midway, leaves the reply unfinished.
  if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string()) finished_ = true;
  return true;
}

bool OpenAiProvider::stream(const json& messages, const std::function<bool(std::string_view)>& on_text,
                            std::string* error) const {
  std::string shp, prefix;
  if (!split_base_url(config_.base_url, &shp, &prefix)) {
    if (error) *error = "the language model base URL is not an http(s) URL";
    return false;
  }
  httplib::Client client(shp);
  client.set_connection_timeout(10);
  client.set_read_timeout(config_.timeout_seconds);
  client.set_write_timeout(config_.timeout_seconds);

  httplib::Request req;
  req.method = "POST";
  req.path = prefix + "/chat/completions";
  req.set_header("Accept", "text/event-stream");
  req.set_header("Content-Type", "application/json");
  if (!config_.api_key.empty()) req.set_header("Authorization", "Bearer " + config_.api_key);
  // Invalid UTF-8 in the messages becomes replacement characters; the default handler would throw.
  req.body = json{{"model", config_.model}, {"messages", messages}, {"stream", true}}.dump(
      -1, ' ', false, json::error_handler_t::replace);

  int status = 0;
  CompletionStreamParser parser;
  bool parse_ok = true;
  std::string parse_error;
  // Returning false cancels the request before an error body reaches the parser; the status is
  // kept for the message below.
  req.response_handler = [&](const httplib::Response& r) {
    status = r.status;
    return r.status >= 200 && r.status < 300;
  };
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    if (!parser.feed(std::string_view(data, len), on_text, &parse_error)) {
      parse_ok = false;
      return false;
    }
    return !parser.stopped();
  };
  auto res = client.send(req);
  // Order matters: a parse error, a stop and a refused status each make the receiver or handler
  // cancel, so `res` fails too. They are told apart first, and a stop counts as success.
  if (!parse_ok) {
    if (error) *error = parse_error;
    return false;
  }
  if (parser.stopped()) return true;
  if (status != 0 && (status < 200 || status >= 300)) {
    if (error) *error = "the language model answered with status " + std::to_string(status);
    return false;
  }
  if (!res) {
    if (error) *error = "the language model request failed: " + httplib::to_string(res.error());
    return false;
  }
  // A connection can close cleanly midway through a reply. Text already passed to the callback is
  // not taken back.
  if (!parser.finished()) {
    if (error) *error = "the completion stream ended before the reply was finished";
    return false;
  }
  return true;
}

}  // namespace nuvolet::backend
