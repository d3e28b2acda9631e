// Feeling tags: taken out of the reply wherever the stream cuts them, placed on the right
// character, and announced before the piece they belong to.
#include <gtest/gtest.h>

#include "conversation/emotion_tags.hpp"
#include "conversation/sse.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {
namespace {

struct Placed {
  size_t at;
  std::string name;
  bool operator==(const Placed&) const = default;
};

void PrintTo(const Placed& p, std::ostream* os) { *os << p.name << "@" << p.at; }

struct Result {
  std::string reply;
  std::vector<Placed> emotions;
};

// Runs the chunks through the tag filter and the piece splitter as the chat service does, and
// checks on the way that each feeling comes before the piece holding its character.
Result run(const std::vector<std::string>& chunks, size_t max_cp = 4) {
  EmotionTagFilter filter;
  sse::PieceSplitter splitter(max_cp);
  Result r;
  std::vector<sse::StreamItem> items;
  auto pass_on = [&](const std::vector<TagSegment>& segments) {
    for (auto& s : segments) {
      if (!s.emotion.empty()) splitter.mark(s.emotion);
      for (auto& item : splitter.push(s.text)) items.push_back(item);
    }
  };
  for (auto& c : chunks) pass_on(filter.push(c));
  pass_on(filter.finish());
  for (auto& item : splitter.finish()) items.push_back(item);

  size_t length = 0;
  std::optional<size_t> announced;  // position of a feeling not yet followed by its piece
  for (auto& item : items) {
    if (!item.emotion.empty()) {
      EXPECT_GE(item.at, length) << "a feeling announced after its character went out";
      r.emotions.push_back({item.at, item.emotion});
      announced = item.at;
      continue;
    }
    size_t n = item.line_breaks > 0 ? static_cast<size_t>(item.line_breaks) : utf8::length(item.text);
    r.reply += item.line_breaks > 0 ? std::string(n, '\n') : item.text;
    length += n;
    if (announced && item.line_breaks == 0) {
      EXPECT_LT(*announced, length) << "a piece went out between a feeling and its character";
      announced.reset();
    }
  }
  return r;
}

struct TagCase {
  const char* name;
  std::string input;
  std::string reply;
  std::vector<Placed> emotions;
};

const std::vector<TagCase> kCases = {
    {"at the start", "[joy]你好呀！", "你好呀！", {{0, "joy"}}},
    {"in the middle", "你好呀！[sad]可是我有点难过。", "你好呀！可是我有点难过。", {{4, "sad"}}},
    {"several", "[thinking]嗯……[surprised]咦？[joy]原来如此！", "嗯……咦？原来如此！",
     {{0, "thinking"}, {3, "surprised"}, {5, "joy"}}},
    {"any case", "[Shy]嘿嘿[ANGRY]哼", "嘿嘿哼", {{0, "shy"}, {2, "angry"}}},
    {"unknown tags dropped", "[happy]好的[smile_big]呀", "好的呀", {}},
    {"brackets that are not tags", "数组 a[1] 和 [] 还有 [ joy ] 与 [好] [x]", "数组 a[1] 和 [] 还有 [ joy ] 与 [好] [x]", {}},
    {"a name too long for a tag", "[abcdefghijklmnopqrstu]好", "[abcdefghijklmnopqrstu]好", {}},
    {"an open bracket before a tag", "[[joy]好", "[好", {{1, "joy"}}},
    {"a tag left open at the end", "好的[joy", "好的[joy", {}},
    {"at the very end", "好的。[shy]", "好的。", {{3, "shy"}}},
    {"alone", "[neutral]", "", {{0, "neutral"}}},
    {"two before one character: the last counts", "[joy][sad]唉", "唉", {{0, "sad"}}},
    {"white space around a tag", "  [joy]  Hello [sad] world ", "Hello world", {{0, "joy"}, {6, "sad"}}},
    {"after line feeds", "第一行\n\n[surprised]第二行", "第一行\n\n第二行", {{5, "surprised"}}},
};

TEST(EmotionTags, WholeText) {
  for (auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result r = run({c.input});
    EXPECT_EQ(r.reply, c.reply);
    EXPECT_EQ(r.emotions, c.emotions);
  }
}

// The stream may cut between any two characters, also inside a tag.
TEST(EmotionTags, CutAtEveryPosition) {
  for (auto& c : kCases) {
    for (size_t cut : utf8::boundaries(c.input)) {
      if (cut == 0 || cut == c.input.size()) continue;
      SCOPED_TRACE(std::string(c.name) + ", cut at byte " + std::to_string(cut));
      Result r = run({c.input.substr(0, cut), c.input.substr(cut)});
      EXPECT_EQ(r.reply, c.reply);
      EXPECT_EQ(r.emotions, c.emotions);
    }
  }
}

TEST(EmotionTags, OneCharacterAChunk) {
  for (auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chars;
    auto b = utf8::boundaries(c.input);
    for (size_t i = 0; i + 1 < b.size(); ++i) chars.push_back(c.input.substr(b[i], b[i + 1] - b[i]));
    Result r = run(chars);
    EXPECT_EQ(r.reply, c.reply);
    EXPECT_EQ(r.emotions, c.emotions);
  }
}

// Where the white space allows, a piece ends where the feeling changes, so a client shows the
// old feeling's text with the old face.
TEST(EmotionTags, PieceEndsWhereTheFeelingChanges) {
  EmotionTagFilter filter;
  sse::PieceSplitter splitter(8);
  std::vector<sse::StreamItem> items;
  for (auto& s : filter.push("[joy]好呀[sad]可是我今天有点累")) {
    if (!s.emotion.empty()) splitter.mark(s.emotion);
    for (auto& i : splitter.push(s.text)) items.push_back(i);
  }
  for (auto& i : splitter.finish()) items.push_back(i);
  std::vector<sse::StreamItem> expected = {
      {{}, 0, "joy", 0}, {"好呀", 0}, {{}, 0, "sad", 2}, {"可是我今天有点累", 0}};
  EXPECT_EQ(items, expected);
}

TEST(EmotionTags, Strip) {
  EXPECT_EQ(strip_emotion_tags("[joy]你好[oops]呀[1]"), "你好呀[1]");
}

}  // namespace
}  // namespace nuvolet::backend
