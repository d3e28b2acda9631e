// Feelings of a reply over HTTP: the stream announces each before its piece, the plain reply
// lists them by character, and no tag reaches the text, the history or the memories.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;

// A tagged reply whose tags the stream cuts, with an unknown tag and one at the very end.
const std::vector<std::string> kTaggedChunks = {"[jo", "y]你好呀！", "[sa", "d]不过今天", "有点累。[wink]", "[thinking", "]"};
const std::string kPlain = "你好呀！不过今天有点累。";

json tagged_request() {
  json body = chat_body("今天怎么样");
  body["remember"] = json::array({{{"id", "1734000000000-mood01"}, {"content", "我今天有点累"}, {"scope", "short_term"},
                                   {"explicit", false}}});
  return body;
}

TEST(ChatEmotions, StreamAnnouncesEachFeelingBeforeItsPiece) {
  FakeModel model(kTaggedChunks);
  TestBackend backend([&](Options& o) { model.configure(o); });
  auto c = backend.client();
  auto r = post_json(c, "/chat/stream", tagged_request());
  ASSERT_EQ(r->status, 200);
  StreamReading s = read_stream(r->body);
  EXPECT_EQ(s.reply, kPlain);

  // Each feeling, and the reply text that had gone out before it.
  std::vector<std::pair<std::string, std::string>> seen;
  std::string so_far;
  for (auto& [event, data] : s.blocks) {
    if (event == "assistant_emotion") seen.emplace_back(data, so_far);
    if (event == "assistant_delta") so_far += data;
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"joy", ""}, {"sad", "你好呀！"}, {"thinking", kPlain}};
  EXPECT_EQ(seen, expected);
  for (const char* tag : {"[jo", "[sa", "[wink", "[thinking"}) EXPECT_EQ(r->body.find(tag), std::string::npos) << tag;
  EXPECT_NE(model.last_instructions().find("[joy]"), std::string::npos) << "the model is asked for the tags";
}

TEST(ChatEmotions, PlainReplyListsFeelingsAndStoresNoTag) {
  FakeModel model(kTaggedChunks);
  TestBackend backend([&](Options& o) { model.configure(o); });
  auto c = backend.client();
  auto r = post_json(c, "/chat", tagged_request());
  ASSERT_EQ(r->status, 200);
  json reply = body_json(r);
  EXPECT_EQ(reply["content"], kPlain);
  EXPECT_EQ(reply["emotions"], json::parse(R"([{"at":0,"name":"joy"},{"at":4,"name":"sad"},{"at":12,"name":"thinking"}])"));

  std::string history = c.Get("/history")->body;
  std::string memories = c.Get("/memory")->body;
  EXPECT_NE(history.find(kPlain), std::string::npos);
  EXPECT_NE(memories.find("我今天有点累"), std::string::npos);
  for (const char* tag : {"[jo", "[sa", "[wink", "[thinking"}) {
    EXPECT_EQ(history.find(tag), std::string::npos) << tag;
    EXPECT_EQ(memories.find(tag), std::string::npos) << tag;
  }
}

// A broken-off reply keeps the feelings of what arrived and gains none.
TEST(ChatEmotions, ABrokenReplyKeepsItsFeelings) {
  FakeModel model({"[joy]好呀"}, FakeModel::Ending::BreakOff);
  TestBackend backend([&](Options& o) { model.configure(o); });
  auto c = backend.client();
  auto r = post_json(c, "/chat", chat_body("在吗"));
  ASSERT_EQ(r->status, 502);
  json reply = body_json(r);
  EXPECT_EQ(reply["kind"], "cut_off");
  EXPECT_EQ(reply["content"], "好呀");
  EXPECT_EQ(reply["emotions"], json::parse(R"([{"at":0,"name":"joy"}])"));
}

// A model that breaks off after a lone tag said nothing: no reply, no feeling.
TEST(ChatEmotions, ALoneTagOfAFailedReplyIsNoReply) {
  FakeModel model({"[angry]"}, FakeModel::Ending::BreakOff);
  TestBackend backend([&](Options& o) { model.configure(o); });
  auto c = backend.client();
  auto r = post_json(c, "/chat", chat_body("谢谢你"));
  ASSERT_EQ(r->status, 502);
  EXPECT_FALSE(body_json(r).contains("content"));
  json history = body_json(c.Get("/history"));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["error"]["kind"], "cut_off");
}

// Without a language model the offline companion's lines carry a feeling too.
TEST(ChatEmotions, OfflineCompanionFeelings) {
  struct Case {
    const char* message;
    const char* feeling;
  };
  const Case cases[] = {{"你好", "joy"}, {"我今天好累，压力好大", "sad"}, {"为什么天空是蓝色的？", "thinking"},
                        {"谢谢你", "shy"}};
  TestBackend backend;
  auto c = backend.client();
  for (auto& k : cases) {
    SCOPED_TRACE(k.message);
    json reply = body_json(post_json(c, "/chat", chat_body(k.message)));
    ASSERT_EQ(reply["emotions"].size(), 1u);
    EXPECT_EQ(reply["emotions"][0], json({{"at", 0}, {"name", k.feeling}}));
    StreamReading s = read_stream(post_json(c, "/chat/stream", chat_body(k.message))->body);
    auto first = std::find(s.events.begin(), s.events.end(), "assistant_emotion");
    ASSERT_NE(first, s.events.end());
    EXPECT_EQ(std::find(s.events.begin(), first, "assistant_delta"), first) << "the feeling comes before the text";
  }
}

}  // namespace
}  // namespace nuvolet::backend
