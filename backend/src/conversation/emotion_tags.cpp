/*
 * Separates bracketed feeling names from reply text that arrives in parts. `held_` is the only
 * state between calls: empty means ordinary text, otherwise it is a possible tag that the next
 * part may complete. Parts must be pushed in order and followed by finish(), or characters still
 * held are missing from the result; the whole-text functions do both.
 */
#include "conversation/emotion_tags.hpp"

#include <algorithm>

namespace nuvolet::backend {

namespace {

constexpr size_t kMaxNameLength = 20;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void add_text(std::vector<TagSegment>& out, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty() && out.back().emotion.empty()) out.back().text += text;
  else out.push_back({std::string(text), {}});
}

}  // namespace

bool is_emotion(std::string_view name) {
  return std::find(kEmotions.begin(), kEmotions.end(), name) != kEmotions.end();
}

std::vector<TagSegment> EmotionTagFilter::push(std::string_view text) {
  std::vector<TagSegment> out;
  size_t plain_from = 0;  // start of the ordinary text not yet added
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!held_.empty()) {
      size_t name_length = held_.size() - 1;
      // The count leaves out the "[", so "[a]" has length 1 and falls through to ordinary text.
      if (c == ']' && name_length >= 2) {
        std::string name = lower(std::string_view(held_).substr(1));
        if (is_emotion(name)) out.push_back({{}, std::move(name)});
        held_.clear();
        plain_from = i + 1;
        continue;
      }
      bool name_char = name_length == 0 ? is_letter(c) : (is_letter(c) || c == '_' || c == '-');
      if (name_char && name_length < kMaxNameLength) {
        held_ += c;
        continue;
      }
      add_text(out, held_);  // not a tag after all
      held_.clear();
      // The current character is not used up; it may open a tag itself. In "[[joy]" the second "["
      // releases the first as text and starts the real tag.
      plain_from = i;
    }
    if (c == '[') {
      add_text(out, text.substr(plain_from, i - plain_from));
      held_.assign(1, '[');
    }
  }
  // When something is held, the text before its "[" was already added.
  if (held_.empty()) add_text(out, text.substr(plain_from));
  return out;
}

std::vector<TagSegment> EmotionTagFilter::finish() {
  std::vector<TagSegment> out;
  add_text(out, held_);
  held_.clear();
  return out;
}

std::vector<TagSegment> split_emotion_tags(std::string_view text) {
  EmotionTagFilter filter;
  auto out = filter.push(text);
  for (auto& s : filter.finish()) {
    if (s.emotion.empty()) add_text(out, s.text);
    else out.push_back(std::move(s));
  }
  return out;
}

std::string strip_emotion_tags(std::string_view text) {
  std::string out;
  for (auto& s : split_emotion_tags(text)) out += s.text;
  return out;
}

}  // namespace nuvolet::backend
