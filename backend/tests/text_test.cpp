// Stream framing, reply pieces, UTF-8 helpers and the recall terms.
#include <gtest/gtest.h>

#include "conversation/sse.hpp"
#include "memory/text_search.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {
namespace {

// These tests check how a reply's text is framed and cut for the event stream, and how text is
// trimmed, measured and turned into search terms. The cutting tests share one path: the items from
// split_pieces or a PieceSplitter go through read_items, which checks the shape of each item and
// joins them again, and the joined text is compared with the expected one. Stream framing, UTF-8
// and recall-term checks compare results directly.
TEST(StreamFraming, BlockHasOneEventAndOneDataLineEndedByTwoLineFeeds) {
  EXPECT_EQ(sse::block("phase", "searching"), "event: phase\ndata: searching\n\n");
  EXPECT_EQ(sse::block("assistant_delta", "你好"), "event: assistant_delta\ndata: 你好\n\n");
}

struct PieceCase {
  const char* text;
  size_t max_cp;
  const char* joined;  // what the pieces read together, each line-break item as its line feeds
};

// Checks the items as the stream will carry them and returns what a reader makes of them.
std::string read_items(const std::vector<sse::StreamItem>& items) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    // An item carries either line feeds, as a count, or text. A break needs text on both sides,
    // and a longer gap is one item with a higher count, so "\n\n" arrives as line_breaks 2 and not
    // as two items.
    if (item.line_breaks > 0) {
      EXPECT_TRUE(item.text.empty());
      EXPECT_TRUE(i > 0 && i + 1 < items.size()) << "a line break before or after all text";
      EXPECT_TRUE(i == 0 || items[i - 1].line_breaks == 0) << "two line-break items in a row";
      joined.append(static_cast<size_t>(item.line_breaks), '\n');
      continue;
    }
    EXPECT_FALSE(item.text.empty());
    EXPECT_FALSE(utf8::starts_or_ends_with_space(item.text)) << "piece '" << item.text << "'";
    EXPECT_EQ(item.text.find('\n'), std::string::npos);
    EXPECT_TRUE(utf8::valid(item.text));
    joined += item.text;
  }
  return joined;
}

class PieceSplitting : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PieceSplitting, PiecesNeverBeginOrEndWithWhiteSpaceAndKeepTheTextAndItsLineFeeds) {
  const auto& c = GetParam();
  // With "a b c d e f" and a limit of 1, every possible cut touches a space, so the whole text has
  // to stay one piece: the white-space rule outranks the size.
  EXPECT_EQ(read_items(sse::split_pieces(c.text, c.max_cp)), c.joined);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PieceSplitting,
    ::testing::Values(PieceCase{"早呀，今天也一起慢慢开始吧。", 3, "早呀，今天也一起慢慢开始吧。"},
                      PieceCase{"  Hello world, 你好  ", 3, "Hello world, 你好"},
                      PieceCase{"a b c d e f", 1, "a b c d e f"},
                      PieceCase{"第一段。\n\n第二段\t结束", 4, "第一段。\n\n第二段 结束"},
                      PieceCase{"第一行\n第二行", 8, "第一行\n第二行"},
                      PieceCase{"a \r\n b", 3, "a\nb"},
                      PieceCase{" x \n \n y ", 2, "x\n\ny"},
                      PieceCase{"\n\n开头和结尾\n", 3, "开头和结尾"},
                      PieceCase{"1. 猫\n2. 考研", 1, "1. 猫\n2. 考研"},
                      PieceCase{"   ", 3, ""}, PieceCase{"", 3, ""}, PieceCase{"\n\n", 3, ""},
                      PieceCase{"x\u3000y", 1, "x y"}));

TEST(StreamFraming, TextArrivingInPartsIsCutOnlyWhereBothSidesAreKnown) {
  // An upstream delta may end just before a space or a line feed; neither may begin the next piece.
  struct Case {
    std::vector<const char*> parts;
    const char* joined;
  } cases[] = {
      {{"Hel", "lo", " ", "wor", "ld ", " and", " 你好", "\n"}, "Hello world and 你好"},
      {{"第一", "行\n", "\n第二行"}, "第一行\n\n第二行"},
      {{"第一行", "\n", "第二行"}, "第一行\n第二行"},
      {{"很长的第一行文字", " \n", " 第二行"}, "很长的第一行文字\n第二行"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.joined);
    // The splitter holds text back between pushes, so each case needs a fresh one.
    sse::PieceSplitter s(4);
    std::vector<sse::StreamItem> all;
    for (const char* part : c.parts)
      for (auto& item : s.push(part)) all.push_back(item);
    // Must follow the last push: only here is it known that the trailing "\n" of the first case
    // has no text after it and is dropped.
    for (auto& item : s.finish()) all.push_back(item);
    EXPECT_EQ(read_items(all), c.joined);
  }
}

TEST(StreamFraming, PiecesStayWithinTheSizeWhenCutsArePossible) {
  // Without spaces a cut is possible between any two characters, so the limit of 3 holds strictly
  // here.
  for (auto& p : sse::split_pieces("这是一个比较长的回复，用来检查每一段的长度。", 3)) EXPECT_LE(utf8::length(p.text), 3u);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAndCountsCodePoints) {
  EXPECT_EQ(utf8::trim("\u3000 你好\t\n"), "你好");
  EXPECT_EQ(utf8::length("你好ab"), 4u);
  EXPECT_TRUE(utf8::valid("你好"));
  // The first two bytes of a three-byte character: a sequence cut short is not valid.
  EXPECT_FALSE(utf8::valid("\xE4\xBD"));
  // The ellipsis comes on top of the limit: three characters are kept and the result has four.
  EXPECT_EQ(utf8::truncate("一二三四五", 3), "一二三…");
}

TEST(RecallTerms, ChineseBecomesOverlappingPairsAndLatinLowerCaseWords) {
  EXPECT_EQ(search::index_text("我喜欢咖啡"), "我喜 喜欢 欢咖 咖啡");
  // A single Chinese character has no neighbour to pair with and stands alone; the plus signs are
  // dropped.
  EXPECT_EQ(search::index_text("Rust 和 C++"), "rust 和 c");
  // A repeated term is asked for once, in quotes.
  EXPECT_EQ(search::match_query("咖啡 咖啡"), "\"咖啡\"");
  EXPECT_EQ(search::match_query("!!!"), "");
}

}  // namespace
}  // namespace nuvolet::backend
