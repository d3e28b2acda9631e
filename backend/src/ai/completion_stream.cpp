/*
 * Turns a chat answer that arrives in arbitrary pieces into calls to the content and reasoning
 * handlers. feed() decides the format from the first significant byte: an event stream is cut into
 * lines that pass through line(), dispatch() and chunk() as they arrive, while a JSON body is only
 * collected. finish() must follow the last bytes, since it parses that body, flushes an unfinished
 * event and tells a complete answer from a broken one. failure_, stopped_ and ended_ are shared by
 * all steps, and any of them ends the reading.
 */
#include "ai/completion_stream.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace nuvolet::backend {

using nlohmann::json;

namespace {

constexpr size_t kMaxLine = 1 << 20;      // one event's line
constexpr size_t kMaxJsonBody = 4 << 20;  // a whole unstreamed answer

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A null or empty error counts as none, so a chunk that merely carries the member is still read
// for content.
bool is_error_member(const json& doc) {
  auto e = doc.find("error");
  return e != doc.end() && !e->is_null() && !(e->is_string() && e->get_ref<const std::string&>().empty());
}

// The pointer refers into `object` and is valid only as long as that lives. An empty string gives
// nullptr too, so empty deltas never reach the handlers.
const std::string* string_member(const json& object, const char* name) {
  auto m = object.find(name);
  if (m == object.end() || !m->is_string() || m->get_ref<const std::string&>().empty()) return nullptr;
  return &m->get_ref<const std::string&>();
}

}  // namespace

void CompletionStreamReader::fail(ServiceFailure failure) {
  // The first failure is kept, as later ones may just follow from it.
  if (!failure_) failure_ = std::move(failure);
}

// Returns false once no more bytes are wanted. If a piece holds only skipped bytes, the format
// stays unknown and the next call goes on looking.
bool CompletionStreamReader::feed(std::string_view bytes) {
  size_t i = 0;
  if (body_ == Body::unknown) {
    // The first significant byte tells an event stream from a whole JSON body or a web page.
    while (i < bytes.size()) {
      unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xEF || c == 0xBB || c == 0xBF) {
        ++i;  // white space, or a byte of a UTF-8 byte-order mark
        continue;
      }
      if (c == '{' || c == '[') body_ = Body::json;
      else if (c == '<') {
        body_ = Body::other;
        fail(bad_response("收到的是网页（HTML），不是聊天回复"));
      } else body_ = Body::events;
      break;
    }
  }
  if (failure_ || stopped_) return false;
  if (body_ == Body::json) {
    buffer_.append(bytes.substr(i));
    if (buffer_.size() > kMaxJsonBody) fail(bad_response("回答太大，不是聊天回复"));
    return !failure_;
  }
  if (body_ != Body::events) return true;
  for (; i < bytes.size(); ++i) {
    char c = bytes[i];
    // A "\r" has already ended the line, so the "\n" of a "\r\n" pair is dropped, even when it
    // comes in the next call. Counted as a line of its own, it would be an empty one and end the
    // event early.
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    if (c == '\r' || c == '\n') {
      std::string l = std::move(buffer_);
      buffer_.clear();
      line(l);
      if (failure_ || stopped_ || ended_) return false;
      continue;
    }
    buffer_ += c;
    if (buffer_.size() > kMaxLine) {
      fail(bad_response("事件流的一行太长"));
      return false;
    }
  }
  return true;
}

void CompletionStreamReader::line(std::string_view l) {
  if (l.empty()) {
    if (!data_.empty()) dispatch(data_);
    data_.clear();
    event_.clear();
    return;
  }
  if (l.front() == ':') return;  // a comment: keep-alive, processing notes
  size_t colon = l.find(':');
  // A line without a colon is all field name, with an empty value.
  std::string_view field = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // Most services send one data line per event; some leave out the blank line between
    // events. A line that is a whole chunk on its own is read at once.
    if (data_.empty()) {
      std::string_view t = trim(value);
      // A lone "{" isn't complete JSON, so an object spread over several data lines is gathered
      // below until the empty line.
      if (t == "[DONE]" || json::accept(t)) {
        dispatch(t);
        event_.clear();
        return;
      }
    }
    if (!data_.empty()) data_ += '\n';
    data_.append(value);
  } else if (field == "event") {
    event_ = trim(value);
  } else if (field != "id" && field != "retry" && !any_data_) {
    fail(bad_response("回答不是事件流"));  // plain text, or another format
  }
}

void CompletionStreamReader::dispatch(std::string_view data) {
  any_data_ = true;
  if (trim(data) == "[DONE]") {
    done_ = ended_ = true;
    return;
  }
  if (event_ == "error") {
    fail(failure_from_error_object(data));
    return;
  }
  chunk(data);
}

void CompletionStreamReader::chunk(std::string_view data) {
  json doc = json::parse(data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    fail(bad_response("事件流里的数据不是 JSON"));
    return;
  }
  if (is_error_member(doc)) {
    fail(failure_from_error_object(data));
    return;
  }
  // Chunks without choices: content-filter results before the reply, usage after it.
  auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return;
  const json& choice = (*choices)[0];
  // "delta" carries streamed text and "message" a whole answer, so finish() can pass an unstreamed
  // body through here as well.
  for (const char* part : {"delta", "message"}) {
    auto d = choice.find(part);
    if (d == choice.end() || !d->is_object()) continue;
    if ((string_member(*d, "reasoning_content") || string_member(*d, "reasoning")) && handlers_.on_reasoning)
      handlers_.on_reasoning();
    if (auto text = string_member(*d, "content"))
      if (!handlers_.on_content(*text)) {
        stopped_ = true;
        return;
      }
  }
  if (auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
    finish_reason_ = reason->get<std::string>();
    // Sets done_ but not ended_: later chunks are still read, and a connection that closes without
    // [DONE] counts as complete.
    done_ = true;
  }
}

std::optional<ServiceFailure> CompletionStreamReader::finish() {
  if (!failure_ && !stopped_ && !ended_) {
    if (body_ == Body::events) {
      // The last line may lack its line break, and the empty line after it dispatches data still
      // waiting for one.
      if (!buffer_.empty()) line(std::exchange(buffer_, {}));
      line("");
    } else if (body_ == Body::json) {
      json doc = json::parse(buffer_, nullptr, false);
      if (doc.is_object() && is_error_member(doc)) fail(failure_from_error_object(buffer_));
      else if (doc.is_object() && doc.contains("choices")) chunk(buffer_);  // an answer that was not streamed
      if (!failure_ && !done_ && !stopped_) fail(bad_response("回答是 JSON，但不是聊天回复"));
    } else if (body_ == Body::unknown) {
      fail(bad_response("回答是空的"));
    }
  }
  if (failure_) return failure_;
  // A stop asked for by on_content is no failure, even though the answer is incomplete.
  if (stopped_ || done_) return std::nullopt;
  return cut_off("连接在回复说完之前就断了");
}

}  // namespace nuvolet::backend
