// Stream framing, reply pieces, UTF-8 helpers and the recall terms.
#include <gtest/gtest.h>

#include "sse.hpp"
#include "text_search.hpp"
#include "utf8.hpp"

namespace nuvolet::backend {
namespace {

TEST(StreamFraming, BlockHasOneEventAndOneDataLineEndedByTwoLineFeeds) {
  EXPECT_EQ(sse::block("phase", "searching"), "event: phase\ndata: searching\n\n");
  EXPECT_EQ(sse::block("assistant_delta", "你好"), "event: assistant_delta\ndata: 你好\n\n");
}

struct PieceCase {
  const char* text;
  size_t max_cp;
  const char* joined;  // what the pieces read together
};

class PieceSplitting : public ::testing::TestWithParam<PieceCase> {};

TEST_P(PieceSplitting, PiecesNeverBeginOrEndWithWhiteSpaceAndKeepTheText) {
  const auto& c = GetParam();
  auto pieces = sse::split_pieces(c.text, c.max_cp);
  std::string joined;
  for (auto& p : pieces) {
    EXPECT_FALSE(p.empty());
    EXPECT_FALSE(utf8::starts_or_ends_with_space(p)) << "piece '" << p << "'";
    EXPECT_EQ(p.find('\n'), std::string::npos);
    EXPECT_TRUE(utf8::valid(p));
    joined += p;
  }
  EXPECT_EQ(joined, c.joined);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PieceSplitting,
    ::testing::Values(PieceCase{"早呀，今天也一起慢慢开始吧。", 3, "早呀，今天也一起慢慢开始吧。"},
                      PieceCase{"  Hello world, 你好  ", 3, "Hello world, 你好"},
                      PieceCase{"a b c d e f", 1, "a b c d e f"},
                      PieceCase{"第一段。\n\n第二段\t结束", 4, "第一段。 第二段 结束"},
                      PieceCase{"   ", 3, ""}, PieceCase{"", 3, ""},
                      PieceCase{"x\u3000y", 1, "x y"}));

TEST(StreamFraming, TextArrivingInPartsIsCutOnlyWhereBothSidesAreKnown) {
  // An upstream delta may end just before a space; that space must not begin the next piece.
  sse::PieceSplitter s(4);
  std::vector<std::string> all;
  for (const char* part : {"Hel", "lo", " ", "wor", "ld ", " and", " 你好", "\n"}) {
    for (auto& p : s.push(part)) all.push_back(p);
  }
  for (auto& p : s.finish()) all.push_back(p);
  std::string joined;
  for (auto& p : all) {
    EXPECT_FALSE(utf8::starts_or_ends_with_space(p)) << "piece '" << p << "'";
    joined += p;
  }
  EXPECT_EQ(joined, "Hello world and 你好");
}

TEST(StreamFraming, PiecesStayWithinTheSizeWhenCutsArePossible) {
  for (auto& p : sse::split_pieces("这是一个比较长的回复，用来检查每一段的长度。", 3)) EXPECT_LE(utf8::length(p), 3u);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAndCountsCodePoints) {
  EXPECT_EQ(utf8::trim("\u3000 你好\t\n"), "你好");
  EXPECT_EQ(utf8::length("你好ab"), 4u);
  EXPECT_TRUE(utf8::valid("你好"));
  EXPECT_FALSE(utf8::valid("\xE4\xBD"));
  EXPECT_EQ(utf8::truncate("一二三四五", 3), "一二三…");
}

TEST(RecallTerms, ChineseBecomesOverlappingPairsAndLatinLowerCaseWords) {
  EXPECT_EQ(search::index_text("我喜欢咖啡"), "我喜 喜欢 欢咖 咖啡");
  EXPECT_EQ(search::index_text("Rust 和 C++"), "rust 和 c");
  EXPECT_EQ(search::match_query("咖啡 咖啡"), "\"咖啡\"");
  EXPECT_EQ(search::match_query("!!!"), "");
}

}  // namespace
}  // namespace nuvolet::backend
