#include "ai/think_filter.hpp"

namespace nuvolet::backend {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

ThinkFilter::Output ThinkFilter::push(std::string_view part) {
  Output out;
  size_t i = 0;
  while (i < part.size()) {
    if (state_ == State::reply) {
      out.text.append(part.substr(i));
      break;
    }
    char c = part[i];
    if (state_ == State::start) {
      size_t tag_from = held_.find_first_not_of(" \t\r\n");
      size_t tag_length = tag_from == std::string::npos ? 0 : held_.size() - tag_from;
      if (tag_length == 0 && is_blank(c)) {
        held_ += c;
        ++i;
        continue;
      }
      if (c == kOpen[tag_length]) {
        held_ += c;
        ++i;
        if (tag_length + 1 == kOpen.size()) {
          held_.clear();
          state_ = State::thinking;
          had_thoughts_ = true;
          out.started = true;
        }
        continue;
      }
      // Not a thought block: what was held is the start of the reply.
      out.text += held_;
      held_.clear();
      state_ = State::reply;
      continue;
    }
    // Thinking: look for the closing tag, which may be cut between parts.
    if (c == kClose[held_.size()]) {
      held_ += c;
      ++i;
      if (held_.size() == kClose.size()) {
        held_.clear();
        state_ = State::reply;
        out.ended = true;
      }
      continue;
    }
    if (!held_.empty()) {
      held_.clear();  // a partial closing tag inside the thoughts; look at c again
      continue;
    }
    ++i;
  }
  return out;
}

ThinkFilter::Output ThinkFilter::finish() {
  Output out;
  if (state_ == State::start) out.text = std::move(held_);
  if (state_ == State::thinking) out.ended = true;
  held_.clear();
  state_ = State::reply;
  return out;
}

}  // namespace nuvolet::backend
