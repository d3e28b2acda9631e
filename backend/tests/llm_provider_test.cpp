// The OpenAI-compatible provider, played by a fake chat-completions server.
#include <gtest/gtest.h>

#include "openai_provider.hpp"
#include "test_support.hpp"
#include "utf8.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;

enum class Behaviour { Complete, FailStatus, BreakMidStream, Malformed };

class FakeCompletions {
 public:
  explicit FakeCompletions(Behaviour b) : behaviour_(b) {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      authorization = req.get_header_value("Authorization");
      request = json::parse(req.body);
      if (behaviour_ == Behaviour::FailStatus) {
        res.status = 503;
        res.set_content(R"({"error":{"message":"overloaded"}})", "application/json");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        auto chunk = [&](const std::string& text) {
          std::string line = "data: " + json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
          sink.write(line.data(), line.size());
        };
        chunk("你好");
        chunk("，阿明");
        if (behaviour_ == Behaviour::BreakMidStream) {
          sink.done();  // the connection ends without a finished reply
          return true;
        }
        if (behaviour_ == Behaviour::Malformed) {
          std::string bad = "data: {not json\n\n";
          sink.write(bad.data(), bad.size());
          sink.done();
          return true;
        }
        chunk("！ Hello");
        chunk(" world ");
        chunk("\n\n今天也一起加油。");
        std::string end = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
        sink.write(end.data(), end.size());
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeCompletions() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string authorization;
  json request;

 private:
  Behaviour behaviour_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

const char* kKey = "sk-test-secret-0123456789";

std::unique_ptr<TestBackend> backend_for(const FakeCompletions& fake) {
  return std::make_unique<TestBackend>([&](Options& o) {
    o.chat.llm.base_url = fake.base_url();
    o.chat.llm.model = "test-model";
    o.chat.llm.api_key = kKey;
  });
}

StreamReading chat(TestBackend& backend) {
  auto c = backend.client();
  post_json(c, "/companions", {{"name", "小艾"}, {"character_type", "mao_pro_zh"}, {"personality_tags", {"元气"}},
                               {"interaction_mode", "work"}});
  json ctx = json::array({memory_context("阿明", "工作搭子", {"我喜欢猫"}), {{"role", "user"}, {"content", "在吗"}}});
  auto r = post_json(c, "/chat/stream", chat_body("在吗", ctx));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find(kKey), std::string::npos);
  return read_stream(r->body);
}

void expect_clean_pieces(const StreamReading& s) {
  for (auto& d : s.deltas) EXPECT_FALSE(utf8::starts_or_ends_with_space(d)) << "'" << d << "'";
}

TEST(LlmProvider, StreamsTheModelsReplyInCleanPiecesWithTheCompanionsSystemPrompt) {
  FakeCompletions fake(Behaviour::Complete);
  auto backend = backend_for(fake);
  auto s = chat(*backend);
  EXPECT_EQ(s.reply, "你好，阿明！ Hello world 今天也一起加油。");
  expect_clean_pieces(s);
  EXPECT_EQ(fake.authorization, std::string("Bearer ") + kKey);
  EXPECT_EQ(fake.request["model"], "test-model");
  EXPECT_EQ(fake.request["stream"], true);
  std::string system = fake.request["messages"][0]["content"];
  for (const char* part : {"小艾", "元气", "工作搭子", "阿明", "我喜欢猫"})
    EXPECT_NE(system.find(part), std::string::npos) << part << " missing from: " << system;
  auto& messages = fake.request["messages"];
  EXPECT_EQ(messages.back(), json({{"role", "user"}, {"content", "在吗"}}));
  EXPECT_EQ(messages.size(), 2u);  // the current message is sent once
  auto c = backend->client();
  EXPECT_EQ(body_json(c.Get("/history"))[1]["content"], s.reply);
}

TEST(LlmProvider, AFailingEndpointFallsBackToTheOfflineCompanion) {
  FakeCompletions fake(Behaviour::FailStatus);
  auto backend = backend_for(fake);
  auto s = chat(*backend);
  EXPECT_FALSE(s.reply.empty());
  EXPECT_EQ(s.reply.find("overloaded"), std::string::npos);
  expect_clean_pieces(s);
  auto c = backend->client();
  EXPECT_FALSE(body_json(post_json(c, "/chat", chat_body("你好")))["content"].get<std::string>().empty());
}

TEST(LlmProvider, AStreamBrokenOffMidwayKeepsWhatWasSaidAndClosesInTheCompanionsVoice) {
  for (auto b : {Behaviour::BreakMidStream, Behaviour::Malformed}) {
    FakeCompletions fake(b);
    auto backend = backend_for(fake);
    auto s = chat(*backend);
    EXPECT_EQ(s.reply.rfind("你好，阿明", 0), 0u) << s.reply;
    EXPECT_GT(utf8::length(s.reply), utf8::length("你好，阿明")) << s.reply;
    expect_clean_pieces(s);
  }
}

TEST(LlmProvider, AnUnreachableEndpointFallsBackToo) {
  TestBackend backend([](Options& o) {
    o.chat.llm.base_url = "http://127.0.0.1:1/v1";
    o.chat.llm.model = "m";
  });
  auto s = chat(backend);
  EXPECT_FALSE(s.reply.empty());
}

TEST(CompletionStream, ParsesDeltasAcrossChunkBoundaries) {
  CompletionStreamParser p;
  std::string got;
  auto on = [&](std::string_view t) {
    got += t;
    return true;
  };
  std::string all = "data: {\"choices\":[{\"delta\":{\"content\":\"你\"}}]}\r\n\r\n: keep-alive\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"好\"}}]}\n\ndata: [DONE]\n\n";
  for (size_t i = 0; i < all.size(); i += 7) ASSERT_TRUE(p.feed(all.substr(i, 7), on, nullptr));
  EXPECT_EQ(got, "你好");
  EXPECT_TRUE(p.finished());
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
