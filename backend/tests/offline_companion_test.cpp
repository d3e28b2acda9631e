// The offline companion's replies: in Chinese, in the character's voice, using what it knows.
#include <gtest/gtest.h>

#include "conversation/offline_companion.hpp"
#include "test_support.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {
namespace {

// The hour and seed are fixed, so two calls differ only by their arguments and replies can be
// compared. Tests that need another hour, seed or context change the returned value before
// composing.
ReplyInput input(const std::string& message, const std::string& address = "主人",
                 std::vector<std::string> tags = {"温柔"}, const std::string& mode = "daily") {
  ReplyInput in;
  in.message = message;
  in.context.profile = ReplyProfile{"小艾", std::move(tags), mode, "greet", address};
  in.local_hour = 9;
  in.seed = 42;
  return in;
}

// One such character is enough, and an empty string gives false. The loop relies on utf8::next
// moving pos past the character it reads.
bool has_cjk(const std::string& s) {
  size_t pos = 0;
  while (pos < s.size())
    if (utf8::is_cjk(utf8::next(s, pos))) return true;
  return false;
}

TEST(OfflineCompanion, EveryKindOfMessageGetsAChineseReplyWithoutWhiteSpaceAtItsEnds) {
  for (const char* msg : {"你好", "你是谁", "今天好累啊", "我通过考试啦！", "我喜欢喝咖啡", "代码又报错了", "晚安",
                          "谢谢你", "今天天气怎么样", "为什么天是蓝的？", "嗯", "我今天去公园散步，看到很多花",
                          "hello", "记住我下周三面试", "叫我阿明", "你还记得我吗", "饿了", "拜拜"}) {
    // Several seeds reach different wordings of a reply: 18 messages with 4 seeds make 72 replies
    // to check.
    for (uint64_t seed : {0ull, 1ull, 2ull, 3ull}) {
      auto in = input(msg);
      in.seed = seed;
      std::string reply = compose_offline_reply(in);
      EXPECT_FALSE(reply.empty()) << msg;
      // This holds for "hello" as well: an English message still gets a Chinese answer.
      EXPECT_TRUE(has_cjk(reply)) << msg << " -> " << reply;
      EXPECT_FALSE(utf8::starts_or_ends_with_space(reply)) << reply;
      EXPECT_TRUE(utf8::valid(reply));
      EXPECT_LE(utf8::length(reply), 120u) << reply;
    }
  }
}

TEST(OfflineCompanion, AcknowledgesWhatItIsAskedToRemember) {
  auto in = input("帮我记住周五交报告");
  // The text to keep is handed over in the context, and the reply has to quote it in full.
  in.context.asked_to_keep = {"周五交报告"};
  std::string reply = compose_offline_reply(in);
  EXPECT_NE(reply.find("周五交报告"), std::string::npos) << reply;
}

TEST(OfflineCompanion, TakesUpANewNameForTheUser) {
  // The profile still says 主人 here, so the new name can only come from the message itself.
  std::string reply = compose_offline_reply(input("以后叫我阿明吧"));
  EXPECT_NE(reply.find("阿明"), std::string::npos) << reply;
}

TEST(OfflineCompanion, AddressesTheUserAsTheSettingsSay) {
  // Here the message holds no name, so 阿明 can only come from the address in the profile.
  std::string reply = compose_offline_reply(input("今天好累", "阿明"));
  EXPECT_NE(reply.find("阿明"), std::string::npos) << reply;
}

TEST(OfflineCompanion, BringsUpARelatedRememberedFact) {
  auto in = input("考研复习好难");
  // The fact shares 考研 with the message, which makes it related. It is stored in the user's words,
  // so 我 has to become 你 when the companion says it.
  in.context.facts = {"我最近在准备考研"};
  std::string reply = compose_offline_reply(in);
  EXPECT_NE(reply.find("你最近在准备考研"), std::string::npos) << reply;
}

TEST(OfflineCompanion, ListsWhatItRemembersWhenAsked) {
  auto in = input("你还记得我吗");
  in.context.facts = {"我喜欢猫"};
  std::string reply = compose_offline_reply(in);
  EXPECT_NE(reply.find("你喜欢猫"), std::string::npos) << reply;
  // Several facts come one per line.
  in.context.facts = {"我喜欢猫", "我最近在准备考研"};
  reply = compose_offline_reply(in);
  // The leading line break puts the list below the opening words, and the numbers follow the order
  // of the facts.
  EXPECT_NE(reply.find("\n1. 你喜欢猫\n2. 你最近在准备考研"), std::string::npos) << reply;
}

TEST(OfflineCompanion, IntroducesItselfByTheNameItIsGiven) {
  auto in = input("你是谁");
  in.context.profile.name = "小云";
  std::string reply = compose_offline_reply(in);
  EXPECT_NE(reply.find("小云"), std::string::npos) << reply;
  // 小艾 is the helper's default name; finding it would mean the name was not taken from the
  // profile.
  EXPECT_EQ(reply.find("小艾"), std::string::npos) << reply;
}

TEST(OfflineCompanion, IntroducesItselfWithItsNameAndPersonality) {
  std::string reply = compose_offline_reply(input("你是谁", "主人", {"元气", "治愈"}));
  EXPECT_NE(reply.find("小艾"), std::string::npos) << reply;
  EXPECT_NE(reply.find("元气"), std::string::npos) << reply;
}

TEST(OfflineCompanion, LivelyVoiceSoundsDifferentFromQuietVoice) {
  // Message, hour and seed are the same in both calls, so only the personality tag can cause a
  // difference.
  std::string lively = compose_offline_reply(input("我通过考试啦", "主人", {"元气"}));
  std::string quiet = compose_offline_reply(input("我通过考试啦", "主人", {"安静"}));
  EXPECT_NE(lively, quiet);
  EXPECT_NE(lively.find("！"), std::string::npos) << lively;
  // Less than the length plus one means that the quiet reply may be as long as the lively one, but
  // not longer.
  EXPECT_LT(utf8::length(quiet), utf8::length(lively) + 1) << quiet;
}

TEST(OfflineCompanion, DoesNotRepeatItsPreviousReplyWordForWord) {
  auto in = input("嗯");
  std::string first = compose_offline_reply(in);
  // The seed and message stay the same, so only this history can make the second reply differ from
  // the first.
  in.context.recent = {{"user", "嗯", std::nullopt}, {"assistant", first, std::nullopt}};
  EXPECT_NE(compose_offline_reply(in), first);
}

TEST(OfflineCompanion, GreetsByTheTimeOfDay) {
  auto in = input("你好");
  in.local_hour = 21;
  std::string reply = compose_offline_reply(in);
  EXPECT_NE(reply.find("晚上"), std::string::npos) << reply;
}

}  // namespace
}  // namespace nuvolet::backend
