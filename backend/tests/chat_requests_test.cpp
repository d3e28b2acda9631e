// Chat requests as the window sends them: the profile and memories a reply is built from, what is
// remembered and forgotten, and replies of several lines; over HTTP on loopback, with a fake
// chat-completions endpoint where what the model is told matters.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;

// A backend whose stored, active companion is 小艾 (lively, work mode); it asks `model` when given.
std::unique_ptr<TestBackend> backend_with_xiaoai(const FakeModel* model = nullptr) {
  auto backend = std::make_unique<TestBackend>([&](Options& o) {
    if (model) model->configure(o);
  });
  auto c = backend->client();
  post_json(c, "/companions",
            {{"name", "小艾"}, {"character_type", "mao_pro_zh"}, {"personality_tags", {"元气"}}, {"interaction_mode", "work"}});
  return backend;
}

// A request as the window builds it: its memory summary, the message, the profile and memories.
json window_request(const std::string& message, const json& profile_json, json memories = json::array(),
                    json remember = json::array()) {
  json body = chat_body(message, json::array({memory_context("小明", "睡前聊天伙伴"), {{"role", "user"}, {"content", message}}}));
  body["profile"] = profile_json;
  body["memories"] = std::move(memories);
  body["remember"] = std::move(remember);
  return body;
}

json explicit_item(const std::string& id, const std::string& content) {
  json item = memory_item(id, content);
  item["explicit"] = true;
  return item;
}

// The reply text of either chat endpoint, as the window reads it.
std::string ask(httplib::Client& c, const std::string& path, const json& body) {
  auto r = post_json(c, path, body);
  if (!r || r->status != 200) {
    ADD_FAILURE() << path << " failed";
    return {};
  }
  return path == "/chat" ? body_json(r)["content"].get<std::string>() : read_stream(r->body).reply;
}

TEST(RenamedCompanion, IntroducesItselfByTheNewNameInTheNextReply) {
  for (const char* path : {"/chat", "/chat/stream"}) {
    SCOPED_TRACE(path);
    auto backend = backend_with_xiaoai();
    auto c = backend->client();
    std::string reply = ask(c, path, window_request("你是谁", profile("小云", "小明")));
    EXPECT_NE(reply.find("小云"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("小艾"), std::string::npos) << reply;
  }
}

TEST(RenamedCompanion, TheModelIsToldTheWindowsProfileAndMemories) {
  FakeModel model({"我是小云。"});
  auto backend = backend_with_xiaoai(&model);
  auto c = backend->client();
  ask(c, "/chat/stream",
      window_request("你是谁", profile("小云", "小明", "sleep", {"安静"}, "quiet"),
                     json::array({memory_item("1734000000000-dog001", "我养了一只狗")})));
  std::string told = model.last_instructions();
  for (const char* part : {"小云", "小明", "安静", "睡前聊天伙伴", "尽量安静", "我养了一只狗"})
    EXPECT_NE(told.find(part), std::string::npos) << part << " missing from: " << told;
  for (const char* stale : {"小艾", "元气", "工作搭子"})
    EXPECT_EQ(told.find(stale), std::string::npos) << stale << " still in: " << told;
  // The memory summary is no conversation: the model gets the instructions and the message.
  EXPECT_EQ(model.last_request()["messages"].size(), 2u);

  // Renamed again: the very next request is told the new name.
  ask(c, "/chat", window_request("你是谁", profile("小雨", "小明")));
  told = model.last_instructions();
  EXPECT_NE(told.find("小雨"), std::string::npos) << told;
  EXPECT_EQ(told.find("小云"), std::string::npos) << told;
}

TEST(OlderClient, GetsTheStoredCompanionAndMemoriesAndItsSummaryPassesAsAMessage) {
  FakeModel model({"好的。"});
  auto backend = backend_with_xiaoai(&model);
  auto c = backend->client();
  ask(c, "/chat", window_request("我养了一只狗", profile("小艾", "小明"), json::array(),
                                 json::array({memory_item("1734000000000-dog001", "我养了一只狗")})));
  // An older client: no profile, no memories, an unmarked summary.
  json summary = memory_context("阿明", "工作搭子", {"我喜欢猫"});
  summary.erase("kind");
  ask(c, "/chat", chat_body("在吗", json::array({summary, {{"role", "user"}, {"content", "在吗"}}})));
  std::string told = model.last_instructions();
  for (const char* part : {"小艾", "元气", "工作搭子", "我养了一只狗"})
    EXPECT_NE(told.find(part), std::string::npos) << part << " missing from: " << told;
  json messages = model.last_request()["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], json({{"role", "assistant"}, {"content", summary["content"]}}));
}

TEST(Remembering, OnlyWhatTheWindowSendsIsKeptUnderItsId) {
  struct Case {
    const char* name;
    json remember;       // sent with each of two identical requests
    json expected_ids;   // client ids of GET memory, newest first
  } cases[] = {
      {"nothing sent", json::array(), json::array()},
      {"one item", json::array({explicit_item("1734000000000-abc123", "我下周三要面试")}),
       json::array({"1734000000000-abc123"})},
      {"two items", json::array({explicit_item("1734000000000-abc123", "我下周三要面试"),
                                 memory_item("1734000000000-def456", "帮我记住我下周三要面试", "preference")}),
       json::array({"1734000000000-def456", "1734000000000-abc123"})},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestBackend backend;
    auto c = backend.client();
    for (int i = 0; i < 2; ++i) ask(c, "/chat", window_request("帮我记住我下周三要面试", profile("小艾", "小明"), json::array(), k.remember));
    json ids = json::array();
    for (auto& m : body_json(c.Get("/memory"))) ids.push_back(m.value("client_id", json()));
    EXPECT_EQ(ids, k.expected_ids);
  }
}

TEST(Forgetting, DeleteThenAskTheDeletedFactIsNeitherRecalledNorTold) {
  FakeModel model({"嗯。"});
  auto backend = backend_with_xiaoai(&model);
  auto c = backend->client();
  const std::string id = "1734000000000-abc123";
  json fact = explicit_item(id, "我下周三要面试");
  ask(c, "/chat", window_request("帮我记住我下周三要面试", profile("小艾", "小明"), json::array({fact}), json::array({fact})));
  ASSERT_EQ(body_json(c.Get("/memory")).size(), 1u);

  auto deleted = c.Delete("/memory/1734000000000%2Dabc123");  // the window percent-encodes the id
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(body_json(deleted)["deleted"], id);
  EXPECT_EQ(body_json(c.Get("/memory")), json::array());

  // A window with a stale copy asks about it, sending the deleted memory along.
  for (const char* path : {"/chat", "/chat/stream"}) {
    SCOPED_TRACE(path);
    ask(c, path, window_request("我的面试是哪天？", profile("小艾", "小明"), json::array({fact}), json::array({fact})));
    std::string told = model.last_instructions();
    EXPECT_EQ(told.find("下周三"), std::string::npos) << told;
    EXPECT_EQ(body_json(c.Get("/memory")), json::array());
  }
  EXPECT_EQ(c.Delete("/memory/1734000000000-abc123")->status, 404);
}

TEST(Forgetting, DeletesByEitherIdAndAnswers404ForUnknownOnes) {
  TestBackend backend;
  auto c = backend.client();
  ask(c, "/chat", window_request("记住两件事", profile("小艾", "小明"), json::array(),
                                 json::array({memory_item("1734000000000-aaaaaa", "我喜欢猫"),
                                              memory_item("1734000000000-bbbbbb", "我喜欢狗")})));
  json memory = body_json(c.Get("/memory"));
  ASSERT_EQ(memory.size(), 2u);
  std::string numeric = memory[0]["id"].dump();  // the dog, newest
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/memory/" + numeric, 200},
      {"/memory/" + numeric, 404},
      {"/memory/1734000000000-aaaaaa", 200},
      {"/memory/1734000000000-aaaaaa", 404},
      {"/memory/999999", 404},
      {"/memory/1734000000000-nobody", 404},
      {"/memory/not%20an%20id", 404},
      {"/memory/a%2Fb", 404},
  };
  for (auto& k : cases) {
    auto r = c.Delete(k.path.c_str());
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    if (k.status == 404) EXPECT_TRUE(body_json(r)["detail"].is_string()) << k.path;
  }
  EXPECT_EQ(body_json(c.Get("/memory")), json::array());
  // The dog's window id was forgotten with its numeric id: a stale window cannot bring it back.
  ask(c, "/chat", window_request("我喜欢狗", profile("小艾", "小明"), json::array(),
                                 json::array({memory_item("1734000000000-bbbbbb", "我喜欢狗")})));
  EXPECT_EQ(body_json(c.Get("/memory")), json::array());
}

TEST(LineBreaks, AModelsLinesArriveAsWrittenInTheStreamThePlainReplyAndTheHistory) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  } cases[] = {
      {"one chunk", {"第一行\n第二行"}},
      {"the line feed alone", {"第一行", "\n", "第二行"}},
      {"white space around it", {"第一行 ", "\n", " 第二行"}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeModel model(k.chunks);
    auto backend = backend_with_xiaoai(&model);
    auto c = backend->client();
    auto r = post_json(c, "/chat/stream", window_request("写两行", profile("小艾", "小明")));
    ASSERT_TRUE(r);
    auto s = read_stream(r->body);
    EXPECT_EQ(s.reply, "第一行\n第二行");
    EXPECT_EQ(s.reply_without_breaks, "第一行第二行");  // a reader that knows no line-break event
    EXPECT_NE(r->body.find("event: assistant_delta\ndata: 第一行\n\nevent: assistant_line_break\ndata: 1\n\n"
                           "event: assistant_delta\ndata: 第二行\n\n"),
              std::string::npos)
        << r->body;
    EXPECT_EQ(body_json(c.Get("/history?limit=1"))[0]["content"], "第一行\n第二行");
    EXPECT_EQ(ask(c, "/chat", window_request("再写两行", profile("小艾", "小明"))), "第一行\n第二行");
    EXPECT_EQ(body_json(c.Get("/history?limit=1"))[0]["content"], "第一行\n第二行");
  }
}

TEST(LineBreaks, TheOfflineCompanionsListsKeepTheirLines) {
  auto backend = backend_with_xiaoai();
  auto c = backend->client();
  json memories = json::array({memory_item("1734000000000-aaaaaa", "我喜欢猫", "preference"),
                               memory_item("1734000000000-bbbbbb", "我最近在准备考研", "short_term")});
  auto r = post_json(c, "/chat/stream", window_request("你还记得我吗", profile("小艾", ""), memories));
  ASSERT_TRUE(r);
  auto s = read_stream(r->body);
  EXPECT_NE(s.reply.find("\n1. 你喜欢猫\n2. 你最近在准备考研"), std::string::npos) << s.reply;
  EXPECT_NE(std::find(s.events.begin(), s.events.end(), "assistant_line_break"), s.events.end());
  for (auto& d : s.deltas) EXPECT_EQ(d.find('\n'), std::string::npos);
  EXPECT_EQ(body_json(c.Get("/history?limit=1"))[0]["content"], s.reply);
}

}  // namespace
}  // namespace nuvolet::backend
