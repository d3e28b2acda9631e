// Request validation and what a reply is built from.
#include <gtest/gtest.h>

#include <functional>

#include "conversation/chat_context.hpp"
#include "test_support.hpp"
#include "http/validation.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;

// A body one of the parsers refuses, and a part of the sentence that says why.
struct BadBody {
  const char* body;
  // Matched as a substring of the error text, so the rest of the sentence may be reworded without
  // touching the tables.
  const char* detail_part;
};

// The two fixtures are empty and differ only in name, which gives each parser its own table of
// BadBody rows while both run through expect_refused.
class CompanionValidation : public ::testing::TestWithParam<BadBody> {};
class ChatRequestRefusal : public ::testing::TestWithParam<BadBody> {};

// Runs one parser on one body and passes only if it throws an ApiError with status 422 whose text
// contains detail_part. A row that is not well-formed JSON makes json::parse throw another type,
// which is not caught here and fails the test, so a typing slip in a table can't pass as a
// refusal.
void expect_refused(const std::function<void(const json&)>& parse, const BadBody& bad) {
  try {
    parse(json::parse(bad.body));
    // FAIL() records the failure and returns, which is why this helper has to return void.
    FAIL() << "accepted " << bad.body;
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status, 422);
    EXPECT_NE(std::string(e.what()).find(bad.detail_part), std::string::npos) << e.what();
  }
}

TEST_P(CompanionValidation, RefusesWithASentenceNamingTheProblem) {
  // The lambda drops the parsed result, as only the exception matters.
  expect_refused([](const json& b) { parse_new_companion(b); }, GetParam());
}

TEST_P(ChatRequestRefusal, StructuredMembersOfTheWrongShapeAreRefused) {
  expect_refused([](const json& b) { parse_chat_request(b); }, GetParam());
}

// Each row is meant to break one rule and keep the others, so the expected fragment shows which
// check spoke. The long name has 21 characters, one over the limit, and the tag list has four
// entries, one over.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompanionValidation,
    ::testing::Values(
        BadBody{R"({"character_type":"mao_pro_zh","interaction_mode":"work"})", "'name' is required"},
        BadBody{R"({"name":"   ","character_type":"mao_pro_zh","interaction_mode":"work"})", "must not be empty"},
        BadBody{R"({"name":"一二三四五六七八九十一二三四五六七八九十一","character_type":"mao_pro_zh","interaction_mode":"work"})",
                     "at most 20 characters"},
        BadBody{R"({"name":"小艾","character_type":"../../etc","interaction_mode":"work"})", "model key"},
        BadBody{R"({"name":"小艾","interaction_mode":"work"})", "'character_type' is required"},
        BadBody{R"({"name":"小艾","character_type":"mao_pro_zh","personality_tags":["温柔","安静","元气","理性"],"interaction_mode":"work"})",
                     "at most three"},
        BadBody{R"({"name":"小艾","character_type":"mao_pro_zh","personality_tags":"温柔","interaction_mode":"work"})",
                     "list of text"},
        BadBody{R"({"name":"小艾","character_type":"mao_pro_zh","interaction_mode":"party"})", "work, daily, quiet or sleep"},
        BadBody{R"({"name":12,"character_type":"mao_pro_zh","interaction_mode":"work"})", "must be text"}));

TEST(CompanionValidationOk, TwentyCharactersAndRepeatedTagsAreAccepted) {
  auto c = parse_new_companion(json::parse(
      R"({"name":" 一二三四五六七八九十一二三四五六七八九十 ","character_type":"imported:3","personality_tags":["温柔","温柔"],"interaction_mode":"sleep"})"));
  // The name is sent with a space at each end, 22 characters in all. It passes because trimming
  // comes before counting, which leaves exactly 20.
  EXPECT_EQ(c.name, "一二三四五六七八九十一二三四五六七八九十");
  // The same tag sent twice is stored once.
  EXPECT_EQ(c.personality_tags.size(), 1u);
}

TEST(BodyParsing, NotJsonIs400AndNotAnObjectIs422) {
  try {
    // Text that can't be read as JSON is a 400, while readable JSON of the wrong shape, such as
    // the array below, is a 422.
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
  // White space alone counts as no message.
  EXPECT_THROW(parse_chat_request(json::parse(R"({"message":"  "})")), ApiError);
  EXPECT_THROW(parse_chat_request(json::parse(R"({"message":"hi","context":{}})")), ApiError);
  EXPECT_THROW(parse_chat_request(json::parse(R"({"message":"hi","context":[{"role":"robot","content":"x"}]})")), ApiError);
  auto r = parse_chat_request(json::parse(R"({"message":"hi","context":[{"role":"user","content":"a","timestamp":"t"}]})"));
  // ASSERT stops the test here, since indexing an empty context on the next line would be
  // undefined.
  ASSERT_EQ(r.context.size(), 1u);
  EXPECT_EQ(*r.context[0].timestamp, "t");
}

TEST(LimitParsing, DefaultsAndBounds) {
  // The default is used only when the parameter is absent; an empty text is refused below.
  EXPECT_EQ(parse_limit(std::nullopt, 20, 500), 20);
  EXPECT_EQ(parse_limit(std::string("7"), 20, 500), 7);
  // The range is 1 to the maximum, both included: "0" and "501" lie just outside it. "1e3" shows
  // that trailing characters after a digit are refused and not cut off.
  for (const char* bad : {"0", "-1", "abc", "501", "1e3", ""}) EXPECT_THROW(parse_limit(std::string(bad), 20, 500), ApiError) << bad;
}

// The rows about scope and explicit use the id "1-a", which has an accepted form, so that the id
// check doesn't answer first. "12" fails for want of the dash and the part after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatRequestRefusal,
    ::testing::Values(
        BadBody{R"({"message":"hi","profile":"小云"})", "'profile' must be an object"},
        BadBody{R"({"message":"hi","profile":{"name":3}})", "'name' must be text"},
        BadBody{R"({"message":"hi","profile":{"name":"一二三四五六七八九十一二三四五六七八九十一"}})", "at most 20"},
        BadBody{R"({"message":"hi","profile":{"companion_id":true}})", "number or text"},
        BadBody{R"({"message":"hi","profile":{"personality_tags":"温柔"}})", "list of text"},
        BadBody{R"({"message":"hi","memories":{}})", "list of memories"},
        BadBody{R"({"message":"hi","memories":[{"id":"1-a","content":"x"}]})", "'scope' is required"},
        BadBody{R"({"message":"hi","remember":[{"id":"a/b","content":"x","scope":"long_term"}]})", "memory id"},
        BadBody{R"({"message":"hi","remember":[{"id":"12","content":"x","scope":"long_term"}]})", "memory id"},
        BadBody{R"({"message":"hi","remember":[{"id":"1-a","content":"x","scope":"forever"}]})", "scope"},
        BadBody{R"({"message":"hi","remember":[{"id":"1-a","content":"x","scope":"long_term","explicit":"yes"}]})",
                       "true or false"}));

TEST(ChatRequestParsing, ReadsProfileMemoriesRememberAndTheMemoryKind) {
  // One body with every optional member, mixing values that are cleaned up, ignored or kept as
  // they are.
  auto r = parse_chat_request(json::parse(R"({
    "message": "你好",
    "context": [{"role":"assistant","content":"以下是…","kind":"memory"}, {"role":"user","content":"你好"}],
    "profile": {"companion_id":"3","name":" 小云 ","user_display_name":"","personality_tags":["温柔"],
                "interaction_mode":"sleep","proactive_mode":"party"},
    "memories": [{"id":"1734000000000-abc123","content":" 我喜欢猫 ","scope":"preference"},
                 {"id":"1734000000000-empty1","content":"  ","scope":"long_term"}],
    "remember": [{"id":"1734000000001-def456","content":"周五交报告","scope":"long_term","explicit":true}]
  })"));
  ASSERT_EQ(r.context.size(), 2u);
  // The entry's "kind":"memory" becomes this flag, which build_context later uses to keep the
  // summary out of the conversation.
  EXPECT_TRUE(r.context[0].memory);
  EXPECT_FALSE(r.context[1].memory);
  ASSERT_TRUE(r.profile);
  // The id was sent as the text "3" and is read as a number; true, in the refusal table, is
  // neither.
  EXPECT_EQ(r.profile->companion_id, 3);
  EXPECT_EQ(r.profile->name, "小云");
  // An empty address is kept as a value, because build_context treats it differently from a
  // missing one.
  EXPECT_EQ(r.profile->user_display_name, "");
  EXPECT_EQ(r.profile->interaction_mode, "sleep");
  EXPECT_FALSE(r.profile->proactive_mode);  // an unknown value leaves the stored one in force
  ASSERT_TRUE(r.memories);
  ASSERT_EQ(r.memories->size(), 1u);  // an empty memory is left out
  EXPECT_EQ((*r.memories)[0].content, "我喜欢猫");
  ASSERT_EQ(r.remember.size(), 1u);
  EXPECT_TRUE(r.remember[0].is_explicit);

  auto old = parse_chat_request(json::parse(R"({"message":"hi","context":[{"role":"assistant","content":"x"}]})"));
  // Members that were not sent stay unset, which is not the same as empty: build_context then
  // falls back to the stored companion and memories.
  EXPECT_FALSE(old.profile);
  EXPECT_FALSE(old.memories);
  EXPECT_FALSE(old.context[0].memory);
}

// Builds a request as the window sends it: the marked memory summary, one earlier exchange, then
// the current message, which appears both in message and as the last context entry.
ChatRequest with_memory_summary(const std::string& message) {
  ChatRequest r;
  r.message = message;
  ChatMessage summary{"assistant", testing::memory_context("阿明", "睡前聊天伙伴", {"我喜欢猫"})["content"], std::nullopt};
  summary.memory = true;
  r.context = {summary, {"user", "你好", "t1"}, {"assistant", "你好呀", "t2"}, {"user", message, "t3"}};
  return r;
}

// Stored values that differ from those the window sends in the tests below, so each expectation
// shows which side won.
StoredContext stored_context() {
  StoredContext s;
  s.companion = CompanionProfile{1, "小艾", "mao_pro_zh", {"元气"}, "work", true};
  s.user_address = "主人";
  s.memories = {{2, "我最近在准备考研", "short_term", "t", std::nullopt}, {1, "我喜欢猫", "preference", "t", "1-a"}};
  return s;
}

TEST(ChatContext, TheWindowsProfileAndMemoriesWinOverWhatIsStored) {
  ChatRequest r = with_memory_summary("今天好累");
  r.profile = ChatProfile{std::nullopt, "小云", "阿明", std::vector<std::string>{"安静"}, "sleep", "quiet"};
  r.memories = std::vector<ClientMemory>{{"9-a", "我养了一只狗", "long_term", false}};
  r.remember = {{"9-b", "周五交报告", "long_term", true}, {"9-c", "我喜欢狗", "preference", false}};
  // The request's profile and memories are both set, so nothing from stored_context() should show
  // in the result.
  auto ctx = build_context(r, stored_context());
  EXPECT_EQ(ctx.profile.name, "小云");
  EXPECT_EQ(ctx.profile.user_address, "阿明");
  EXPECT_EQ(ctx.profile.personality_tags, std::vector<std::string>{"安静"});
  EXPECT_EQ(ctx.profile.interaction_mode, "sleep");
  EXPECT_EQ(ctx.profile.proactive_mode, "quiet");
  // The window's list replaces the stored one and is not merged with it: the two stored memories
  // are gone.
  EXPECT_EQ(ctx.facts, std::vector<std::string>{"我养了一只狗"});
  // Of the two entries in remember only the one marked explicit appears here; the other is left
  // out.
  EXPECT_EQ(ctx.asked_to_keep, std::vector<std::string>{"周五交报告"});
  // The memory summary is no conversation; the current message is not "earlier".
  ASSERT_EQ(ctx.recent.size(), 2u);
  EXPECT_EQ(ctx.recent[0].content, "你好");
  EXPECT_EQ(ctx.recent[1].content, "你好呀");
}

TEST(ChatContext, TheSessionSentTwiceReachesTheModelOnce) {
  // The window sends its saved history (which already holds this session) and then this session's
  // messages, the current one last in both.
  struct Case {
    const char* what;
    std::vector<std::string> context;  // "u:" user, "a:" assistant
    std::vector<std::string> recent;
  };
  // In "second message" the six entries hold the three-entry session twice. One copy is dropped,
  // then the current "在吗", leaving the first two. In the last case the history has "抱歉" between
  // "你好" and "在吗" and the session has not, so the copies don't match and only the final "在吗" goes.
  const std::vector<Case> cases = {
      {"first message of a session", {"u:你好", "u:你好"}, {}},
      {"second message", {"u:你好", "a:你好呀", "u:在吗", "u:你好", "a:你好呀", "u:在吗"}, {"u:你好", "a:你好呀"}},
      {"older history before the session",
       {"u:昨天", "a:嗯", "u:你好", "a:你好呀", "u:在吗", "u:你好", "a:你好呀", "u:在吗"},
       {"u:昨天", "a:嗯", "u:你好", "a:你好呀"}},
      {"no overlap is left as it is", {"u:昨天", "a:嗯", "u:在吗"}, {"u:昨天", "a:嗯"}},
      {"an apology only in the history keeps both copies",
       {"u:你好", "a:抱歉", "u:在吗", "u:你好", "u:在吗"},
       {"u:你好", "a:抱歉", "u:在吗", "u:你好"}},
  };
  for (const auto& c : cases) {
    ChatRequest r;
    // The current message is the last context entry without its two-byte "u:" prefix, as
    // build_context expects to find it at the end.
    r.message = c.context.back().substr(2);
    for (const auto& m : c.context) r.context.push_back({m[0] == 'u' ? "user" : "assistant", m.substr(2), std::nullopt});
    std::vector<std::string> got;
    // An empty StoredContext keeps stored data out of the result, and the prefix is put back so
    // both lists compare as plain text.
    for (const auto& m : build_context(r, StoredContext{}).recent) got.push_back((m.role == "user" ? "u:" : "a:") + m.content);
    EXPECT_EQ(got, c.recent) << c.what;
  }
}

TEST(ChatContext, AnOlderClientGetsTheStoredCompanionAndMemories) {
  ChatRequest r = with_memory_summary("今天好累");
  r.context[0].memory = false;  // an older client does not mark its summary
  auto ctx = build_context(r, stored_context());
  EXPECT_EQ(ctx.profile.name, "小艾");
  EXPECT_EQ(ctx.profile.user_address, "主人");
  EXPECT_EQ(ctx.profile.personality_tags, std::vector<std::string>{"元气"});
  EXPECT_EQ(ctx.profile.interaction_mode, "work");
  // With no memories in the request the stored ones are used, in their stored order.
  EXPECT_EQ(ctx.facts, (std::vector<std::string>{"我最近在准备考研", "我喜欢猫"}));
  // Its summary is passed on as an ordinary message; nothing is read out of its text.
  ASSERT_EQ(ctx.recent.size(), 3u);
  // Three entries remain of four: only the current message is taken off, since without the flag
  // the summary can't be told from conversation.
  EXPECT_EQ(ctx.recent[0].content, r.context[0].content);
}

TEST(ChatContext, AnEmptyNameKeepsTheStoredOneAndAnEmptyAddressMeansUnknown) {
  ChatRequest r = with_memory_summary("你好");
  // Name and address are the only members given, so the two meanings of an empty text can be
  // compared.
  r.profile = ChatProfile{};
  r.profile->name = "";
  r.profile->user_display_name = "";
  auto ctx = build_context(r, stored_context());
  EXPECT_EQ(ctx.profile.name, "小艾");
  // The empty address overrides the stored "主人", whereas the empty name above did not override
  // "小艾".
  EXPECT_EQ(ctx.profile.user_address, "");
  // With a default StoredContext the same name still comes out, so "小艾" is also the fallback and
  // the name is never empty here.
  EXPECT_EQ(build_context(r, StoredContext{}).profile.name, "小艾");
}

}  // namespace
}  // namespace nuvolet::backend
