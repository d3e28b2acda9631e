// The prompt: the local date and time, and the context size as its budget.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/utf8.hpp"
#include "conversation/prompt.hpp"
#include "test_support.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;

// Runs the test in a fixed time zone (China Standard Time, UTC+8, no daylight saving).
class ChinaTime : public ::testing::Test {
 protected:
  // Remembers the old zone only if there was one, so that TearDown can tell unset from empty.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX zone strings count westward, so "CST-8" means eight hours ahead of UTC.
    setenv("TZ", "CST-8", 1);
    // Makes the C library read the changed variable.
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11. timegm
// reads the fields as UTC whatever TZ says, where mktime would apply the local zone.
TimePoint utc(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST_F(ChinaTime, TheLocalDateWeekdayAndTimeOfDay) {
  struct Case {
    TimePoint at;
    const char* line;
  };
  // Each time is given in UTC and expected eight hours later. 16:05 on the 18th becomes 00:05 on
  // the 19th, so the date and weekday must move on as well.
  const Case cases[] = {
      {utc(2026, 12, 18, 13, 40), "现在是2026年12月18日 星期五 晚上 21:40"},
      {utc(2026, 12, 18, 16, 5), "现在是2026年12月19日 星期六 凌晨 00:05"},
      {utc(2026, 12, 19, 23, 30), "现在是2026年12月20日 星期日 早上 07:30"},
      {utc(2027, 1, 3, 1, 0), "现在是2027年1月3日 星期日 上午 09:00"},
      {utc(2027, 2, 28, 4, 15), "现在是2027年2月28日 星期日 中午 12:15"},
      {utc(2027, 3, 1, 7, 59), "现在是2027年3月1日 星期一 下午 15:59"},
      {utc(2027, 3, 1, 15, 30), "现在是2027年3月1日 星期一 深夜 23:30"},
  };
  for (auto& c : cases) EXPECT_EQ(local_time_line(c.at), c.line);
}

TEST(Prompt, EstimatesTokens) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("你好，世界！"), 6u);   // CJK and full-width punctuation: one each
  EXPECT_EQ(estimate_tokens("hello world!"), 3u);  // four characters a token
  EXPECT_EQ(estimate_tokens("我用 Python"), 4u);   // 2 + ceil(7 / 4)
}

// Even turns are the user's and odd ones the assistant's. The number in each text makes it unique,
// so a skipped or swapped turn shows up in a comparison; the padding then brings it to the wanted
// length.
ReplyInput conversation(size_t turns, size_t chars_per_turn) {
  ReplyInput in;
  in.message = "还记得我们刚才聊的吗";
  in.context.facts = {"我喜欢猫", "我在上海工作"};
  for (size_t i = 0; i < turns; ++i) {
    std::string text = (i % 2 ? "回答" : "问题") + std::to_string(i) + "：";
    while (utf8::length(text) < chars_per_turn) text += "字";
    in.context.recent.push_back({i % 2 ? "assistant" : "user", text, std::nullopt});
  }
  return in;
}

// Counts four tokens on top of each message's text, so a text of 6 tokens counts as 10. The tests
// hold llm_messages to its budget by this count.
size_t prompt_tokens(const json& messages) {
  size_t n = 0;
  for (auto& m : messages) n += estimate_tokens(m["content"].get<std::string>()) + 4;
  return n;
}

TEST(Prompt, TheBudgetKeepsTheNewestTurnsThatFit) {
  // By the estimate above these 40 turns come to over 4100 tokens, more than the largest budget
  // tried, so some must always be left out.
  ReplyInput in = conversation(40, 100);
  for (size_t budget : {800u, 2000u, 4000u}) {
    SCOPED_TRACE(budget);
    json messages = llm_messages(in, budget);
    EXPECT_LE(prompt_tokens(messages), budget);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.back()["content"], in.message);
    // The turns sent are the newest ones, in order, without a gap.
    size_t sent = messages.size() - 2;
    EXPECT_LT(sent, in.context.recent.size());
    // Lines up the sent turns with the end of the history: with 5 sent out of 40, messages[1] must
    // be recent[35].
    for (size_t i = 0; i < sent; ++i)
      EXPECT_EQ(messages[1 + i]["content"], in.context.recent[in.context.recent.size() - sent + i].content);
    std::string system = messages[0]["content"];
    EXPECT_NE(system.find("我喜欢猫"), std::string::npos) << "memories come before older turns";
  }
  // A larger budget sends more turns; a small conversation goes whole.
  EXPECT_GT(llm_messages(in, 4000).size(), llm_messages(in, 2000).size());
  // All 30 turns, the instructions and the new message make 32.
  EXPECT_EQ(llm_messages(conversation(30, 10), 100000).size(), 32u) << "no fixed limit on the number of messages";
}

TEST(Prompt, TheInstructionsAndTheMessageGoEvenOverBudget) {
  ReplyInput in = conversation(4, 50);
  // A budget of 10 is too small for any turn, so only the two fixed messages remain, and the
  // remembered facts are dropped from the instructions.
  json messages = llm_messages(in, 10);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["content"], in.message);
  EXPECT_EQ(messages[0]["content"].get<std::string>().find("我喜欢猫"), std::string::npos);
}

TEST(Prompt, TheBudgetLeavesRoomForTheReply) {
  EXPECT_EQ(prompt_budget(8192, 512), 7680u);
  // The reply alone exceeds the context here. The result has to stop at 0, as an unsigned
  // subtraction would wrap round to a huge budget.
  EXPECT_EQ(prompt_budget(1024, 2048), 0u);
}

// Over HTTP: the model is told the date and time of the server's clock, and asked within the
// configured sizes.
TEST_F(ChinaTime, TheModelIsToldTheLocalTime) {
  FakeModel model({"[joy]今天是星期五哦"});
  ServerSeams seams;
  seams.clock = [] { return utc(2026, 12, 18, 13, 40); };
  TestBackend backend(
      [&](Options& o) {
        model.configure(o);
        o.chat.llm.max_tokens = 300;
        o.chat.llm.context_tokens = 1024;
        o.chat.llm.temperature = 0.3;
      },
      seams);
  auto c = backend.client();
  json context = json::array();
  // Each turn is 120 letters, or 30 tokens plus 4. Sixty of them make 2040, far above the 724 left
  // after the reply's 300 are taken from 1024.
  for (int i = 0; i < 60; ++i)
    context.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(120, 'a' + i % 26)}});
  ASSERT_EQ(post_json(c, "/chat", chat_body("今天星期几", context))->status, 200);
  EXPECT_NE(model.last_instructions().find("现在是2026年12月18日 星期五 晚上 21:40"), std::string::npos)
      << model.last_instructions();
  json request = model.last_request();
  EXPECT_EQ(request["max_tokens"], 300);
  EXPECT_DOUBLE_EQ(request["temperature"].get<double>(), 0.3);
  EXPECT_LE(prompt_tokens(request["messages"]), 1024u - 300u);
  // More than the two fixed messages, so some history was sent, yet fewer than all 62, so some was
  // cut.
  EXPECT_GT(request["messages"].size(), 2u);
  EXPECT_LT(request["messages"].size(), 62u);
}

}  // namespace
}  // namespace nuvolet::backend
