// Request validation, the chat context reader and the memory rules.
#include <gtest/gtest.h>

#include "chat_context.hpp"
#include "test_support.hpp"
#include "validation.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;

struct BadCompanion {
  const char* body;
  const char* detail_part;
};

class CompanionValidation : public ::testing::TestWithParam<BadCompanion> {};

TEST_P(CompanionValidation, RefusesWithASentenceNamingTheProblem) {
  try {
    parse_new_companion(json::parse(GetParam().body));
    FAIL() << "accepted " << GetParam().body;
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 422);
    EXPECT_NE(std::string(e.what()).find(GetParam().detail_part), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompanionValidation,
    ::testing::Values(
        BadCompanion{R"({"character_type":"mao_pro_zh","interaction_mode":"work"})", "'name' is required"},
        BadCompanion{R"({"name":"   ","character_type":"mao_pro_zh","interaction_mode":"work"})", "must not be empty"},
        BadCompanion{R"({"name":"一二三四五六七八九十一二三四五六七八九十一","character_type":"mao_pro_zh","interaction_mode":"work"})",
                     "at most 20 characters"},
        BadCompanion{R"({"name":"小艾","character_type":"../../etc","interaction_mode":"work"})", "model key"},
        BadCompanion{R"({"name":"小艾","interaction_mode":"work"})", "'character_type' is required"},
        BadCompanion{R"({"name":"小艾","character_type":"mao_pro_zh","personality_tags":["温柔","安静","元气","理性"],"interaction_mode":"work"})",
                     "at most three"},
        BadCompanion{R"({"name":"小艾","character_type":"mao_pro_zh","personality_tags":"温柔","interaction_mode":"work"})",
                     "list of text"},
        BadCompanion{R"({"name":"小艾","character_type":"mao_pro_zh","interaction_mode":"party"})", "work, daily, quiet or sleep"},
        BadCompanion{R"({"name":12,"character_type":"mao_pro_zh","interaction_mode":"work"})", "must be text"}));

TEST(CompanionValidationOk, TwentyCharactersAndRepeatedTagsAreAccepted) {
  auto c = parse_new_companion(json::parse(
      R"({"name":" 一二三四五六七八九十一二三四五六七八九十 ","character_type":"imported:3","personality_tags":["温柔","温柔"],"interaction_mode":"sleep"})"));
  EXPECT_EQ(c.name, "一二三四五六七八九十一二三四五六七八九十");
  EXPECT_EQ(c.personality_tags.size(), 1u);
}

TEST(BodyParsing, NotJsonIs400AndNotAnObjectIs422) {
  try {
    parse_json_object("{nope");
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 400);
  }
  try {
    parse_json_object("[1]");
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 422);
  }
}

TEST(ChatRequestValidation, MessageIsRequiredAndContextEntriesNeedRoleAndContent) {
  EXPECT_THROW(parse_chat_request(json::parse(R"({"message":"  "})")), ApiError);
  EXPECT_THROW(parse_chat_request(json::parse(R"({"message":"hi","context":{}})")), ApiError);
  EXPECT_THROW(parse_chat_request(json::parse(R"({"message":"hi","context":[{"role":"robot","content":"x"}]})")), ApiError);
  auto r = parse_chat_request(json::parse(R"({"message":"hi","context":[{"role":"user","content":"a","timestamp":"t"}]})"));
  ASSERT_EQ(r.context.size(), 1u);
  EXPECT_EQ(*r.context[0].timestamp, "t");
}

TEST(LimitParsing, DefaultsAndBounds) {
  EXPECT_EQ(parse_limit(std::nullopt, 20, 500), 20);
  EXPECT_EQ(parse_limit(std::string("7"), 20, 500), 7);
  for (const char* bad : {"0", "-1", "abc", "501", "1e3", ""}) EXPECT_THROW(parse_limit(std::string(bad), 20, 500), ApiError) << bad;
}

TEST(ChatContext, ReadsAddressModeFactsAndRecentMessages) {
  ChatRequest r;
  r.message = "今天好累";
  auto mem = testing::memory_context("阿明", "睡前聊天伙伴", {"我最近在准备考研", "我喜欢猫"});
  r.context.push_back({"assistant", mem["content"], std::nullopt});
  r.context.push_back({"user", "你好", "2026-01-01T00:00:00.000Z"});
  r.context.push_back({"assistant", "你好呀", "2026-01-01T00:00:01.000Z"});
  r.context.push_back({"user", "今天好累", "2026-01-01T00:00:02.000Z"});
  auto ctx = read_context(r);
  EXPECT_EQ(ctx.address, "阿明");
  EXPECT_EQ(ctx.mode, "sleep");
  EXPECT_EQ(ctx.facts, (std::vector<std::string>{"我最近在准备考研", "我喜欢猫"}));
  ASSERT_EQ(ctx.recent.size(), 2u);  // the current message is not "earlier"
  EXPECT_EQ(ctx.recent[1].content, "你好呀");
}

TEST(ChatContext, AChatRequestToBeCalledSomethingOverridesTheSettingsName) {
  ChatRequest r;
  r.message = "嗨";
  r.context.push_back({"assistant", testing::memory_context("主人", "工作搭子", {"以后叫我小明吧"})["content"], std::nullopt});
  EXPECT_EQ(read_context(r).address, "小明");
}

struct MemoryCase {
  const char* text;
  std::vector<std::pair<std::string, std::string>> expected;  // content, scope
};

class MemoryRules : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryRules, ExtractsTheFactsTheTriggersName) {
  auto got = extract_memories(GetParam().text);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& m : got) pairs.emplace_back(m.content, m.scope);
  EXPECT_EQ(pairs, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryRules,
    ::testing::Values(
        MemoryCase{"帮我记住 明天九点开会", {{"明天九点开会", "long_term"}}},
        MemoryCase{"我记住了", {{"了", "long_term"}}},
        MemoryCase{"记住\n明天开会", {}},
        MemoryCase{"叫我小明，我喜欢猫", {{"叫我小明，我喜欢猫", "preference"}, {"叫我小明，我喜欢猫", "preference"}}},
        MemoryCase{"这周在做毕业设计", {{"这周在做毕业设计", "short_term"}}},
        MemoryCase{"今天天气不错", {}}));

}  // namespace
}  // namespace nuvolet::backend
