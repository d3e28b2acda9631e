// The OpenAI-compatible provider, played by a fake chat-completions server.
#include <gtest/gtest.h>

#include "ai/openai_provider.hpp"
#include "test_support.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;

using Ending = FakeModel::Ending;

const char* kKey = "sk-test-secret-0123456789";

// The model's reply, with a blank line between its paragraphs.
FakeModel fake_model(Ending ending = Ending::Complete) {
  // Joined as sent, these pieces would read "world " followed by a blank line. The streaming test
  // expects no space before that break, so the whitespace at the edges of the pieces is there to
  // be tidied.
  if (ending == Ending::Complete) return FakeModel({"你好", "，阿明", "！ Hello", " world ", "\n\n今天也一起加油。"}, ending);
  return FakeModel({"你好", "，阿明"}, ending);
}

// The tests declare the fake before the backend, so it is destroyed after the backend that was
// configured to use it.
std::unique_ptr<TestBackend> backend_for(const FakeModel& fake) {
  return std::make_unique<TestBackend>([&](Options& o) { fake.configure(o, kKey); });
}

StreamReading chat(TestBackend& backend) {
  auto c = backend.client();
  post_json(c, "/companions", {{"name", "小艾"}, {"character_type", "mao_pro_zh"}, {"personality_tags", {"元气"}},
                               {"interaction_mode", "work"}});
  // The user's message goes both as the chat text and as the last context entry, so a provider
  // that simply joined the two would send it twice.
  json body = chat_body("在吗", json::array({memory_context("阿明", "工作搭子", {"我喜欢猫"}),
                                             {{"role", "user"}, {"content", "在吗"}}}));
  body["profile"] = profile("小艾", "阿明", "work", {"元气"});
  body["memories"] = json::array({memory_item("1734000000000-cat001", "我喜欢猫", "preference")});
  auto r = post_json(c, "/chat/stream", body);
  EXPECT_EQ(r->status, 200);
  // Holds for the failing endings too, where error text from the service is passed on.
  EXPECT_EQ(r->body.find(kKey), std::string::npos);
  return read_stream(r->body);
}

void expect_clean_pieces(const StreamReading& s) {
  // Only the edges of a piece are checked; spaces inside one, as in "！ Hello", are fine.
  for (auto& d : s.deltas) EXPECT_FALSE(utf8::starts_or_ends_with_space(d)) << "'" << d << "'";
}

TEST(LlmProvider, StreamsTheModelsReplyInCleanPiecesWithTheCompanionsSystemPrompt) {
  FakeModel fake = fake_model();
  auto backend = backend_for(fake);
  auto s = chat(*backend);
  EXPECT_EQ(s.reply, "你好，阿明！ Hello world\n\n今天也一起加油。");
  expect_clean_pieces(s);
  EXPECT_EQ(fake.authorization(), std::string("Bearer ") + kKey);
  json request = fake.last_request();
  EXPECT_EQ(request["model"], "test-model");
  EXPECT_EQ(request["stream"], true);
  std::string system = fake.last_instructions();
  for (const char* part : {"小艾", "元气", "工作搭子", "阿明", "我喜欢猫"})
    EXPECT_NE(system.find(part), std::string::npos) << part << " missing from: " << system;
  auto& messages = request["messages"];
  EXPECT_EQ(messages.back(), json({{"role", "user"}, {"content", "在吗"}}));
  EXPECT_EQ(messages.size(), 2u);  // the current message is sent once; the memory summary is no conversation
  auto c = backend->client();
  // Entry 1 of the history must equal the streamed reply, so what is stored is the tidied text and
  // not the raw pieces.
  EXPECT_EQ(body_json(c.Get("/history"))[1]["content"], s.reply);
}

// A failing service is reported as such: no line in the companion's voice is made up.
TEST(LlmProvider, AFailingEndpointIsReportedNeverAnsweredOffline) {
  FakeModel fake = fake_model(Ending::FailStatus);
  auto backend = backend_for(fake);
  auto s = chat(*backend);
  EXPECT_TRUE(s.reply.empty()) << s.reply;
  ASSERT_EQ(s.blocks.back().first, "assistant_error");
  EXPECT_EQ(json::parse(s.blocks.back().second)["kind"], "server");
  EXPECT_NE(s.blocks.back().second.find("overloaded"), std::string::npos) << "the service's own message is named";
  auto c = backend->client();
  // Without a stream the failure shows as the status itself. The streamed request above had
  // already answered 200 and could only report it in its last block.
  EXPECT_EQ(post_json(c, "/chat", chat_body("你好"))->status, 502);
}

TEST(LlmProvider, AStreamBrokenOffMidwayKeepsWhatWasSaidAndAddsNothing) {
  // Both endings send the same two pieces first, so a lost connection and an unreadable chunk must
  // come out alike.
  for (auto ending : {Ending::BreakOff, Ending::Malformed}) {
    FakeModel fake = fake_model(ending);
    auto backend = backend_for(fake);
    auto s = chat(*backend);
    EXPECT_EQ(s.reply, "你好，阿明");
    expect_clean_pieces(s);
    ASSERT_EQ(s.blocks.back().first, "assistant_error");
    EXPECT_EQ(json::parse(s.blocks.back().second)["kind"], "cut_off");
  }
}

TEST(CompletionStream, BaseUrlSplitsIntoAddressAndPath) {
  std::string shp, path;
  ASSERT_TRUE(split_base_url("https://api.example.com/v1/", &shp, &path));
  EXPECT_EQ(shp, "https://api.example.com");
  EXPECT_EQ(path, "/v1");
  EXPECT_FALSE(split_base_url("ftp://x", &shp, &path));
}

}  // namespace
}  // namespace nuvolet::backend
