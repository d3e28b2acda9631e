// Feeling tags in a reply: the language model marks the feeling of what follows with "[joy]"
// and the like. The filter takes them out of text that arrives in parts (a tag may be cut
// anywhere between parts) and hands on the text and the feelings in the order they came.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace nuvolet::backend {

inline constexpr std::array<std::string_view, 7> kEmotions = {"joy", "sad", "surprised", "angry", "shy", "thinking", "neutral"};

bool is_emotion(std::string_view name);

// A piece of reply text, or (emotion not empty) the feeling of the text after it.
struct TagSegment {
  std::string text;
  std::string emotion;
  bool operator==(const TagSegment&) const = default;
};

// A tag is "[" + a name of 2 to 20 ASCII letters ("_" and "-" allowed after the first) + "]",
// read without regard to case. Known names become feelings, other names are dropped; anything
// else in brackets ("[1]", "[]", "[ joy ]", "[好]") is ordinary text.
class EmotionTagFilter {
 public:
  std::vector<TagSegment> push(std::string_view text);
  // The text held back as a possible tag start, as ordinary text.
  std::vector<TagSegment> finish();

 private:
  std::string held_;  // "[" and the name's letters so far
};

// The whole text at once: the segments in order, neighbouring text joined.
std::vector<TagSegment> split_emotion_tags(std::string_view text);
// The text without any tag.
std::string strip_emotion_tags(std::string_view text);

}  // namespace nuvolet::backend
