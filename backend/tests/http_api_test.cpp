// The HTTP API against a running server: companions, chat (plain and streamed), history and
// memory, proactive lines, loopback and origin checks, CORS and error answers.
#include <gtest/gtest.h>

#include "nuvolet/common/health_proof.hpp"
#include "test_support.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;

json new_companion(const std::string& name = "小艾") {
  return {{"name", name}, {"character_type", "mao_pro_zh"}, {"personality_tags", {"温柔"}}, {"interaction_mode", "work"}};
}

TEST(CompanionsApi, FirstRunCreateActivateAndSwitch) {
  TestBackend backend;
  auto c = backend.client();
  auto none = c.Get("/companions/active");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_TRUE(body_json(none)["detail"].is_string());
  EXPECT_EQ(body_json(c.Get("/companions")), json::array());

  auto created = post_json(c, "/companions", new_companion());
  ASSERT_EQ(created->status, 201);
  json first = body_json(created);
  ASSERT_TRUE(first["id"].is_number());
  auto second = body_json(post_json(c, "/companions", new_companion("小白")));

  auto act = c.Post(("/companions/" + second["id"].dump() + "/activate").c_str());
  ASSERT_EQ(act->status, 200);
  json active = body_json(c.Get("/companions/active"));
  EXPECT_EQ(active["id"], second["id"]);
  EXPECT_EQ(active["name"], "小白");
  EXPECT_EQ(active["is_active"], true);
  EXPECT_EQ(active["personality_tags"], json({"温柔"}));
  int actives = 0;
  for (auto& p : body_json(c.Get("/companions"))) actives += p["is_active"].get<bool>();
  EXPECT_EQ(actives, 1);

  EXPECT_EQ(c.Post("/companions/9999/activate")->status, 404);
  EXPECT_EQ(c.Post("/companions/abc/activate")->status, 404);
}

TEST(CompanionsApi, InvalidBodiesAreRefusedWithADetail) {
  TestBackend backend;
  auto c = backend.client();
  auto bad_json = c.Post("/companions", "{", "application/json");
  EXPECT_EQ(bad_json->status, 400);
  EXPECT_TRUE(body_json(bad_json)["detail"].is_string());
  json too_long = new_companion("一二三四五六七八九十一二三四五六七八九十一");
  auto r = post_json(c, "/companions", too_long);
  EXPECT_EQ(r->status, 422);
  EXPECT_NE(body_json(r)["detail"].get<std::string>().find("20"), std::string::npos);
  json unknown_import = new_companion();
  unknown_import["character_type"] = "imported:77";
  EXPECT_EQ(post_json(c, "/companions", unknown_import)->status, 422);
}

TEST(ChatApi, StreamAnnouncesPhasesThenDeliversPiecesWithoutWhiteSpaceAtTheirEnds) {
  TestBackend backend;
  auto c = backend.client();
  post_json(c, "/companions", new_companion());
  json body = chat_body("今天好累", json::array({memory_context("阿明", "工作搭子"), {{"role", "user"}, {"content", "今天好累"}}}));
  body["profile"] = profile("小艾", "阿明", "work");
  auto r = post_json(c, "/chat/stream", body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/event-stream", 0), 0u);
  EXPECT_EQ(r->body.find("\r"), std::string::npos);
  // It says how it ends, then the phases; the end comes after the reply.
  EXPECT_EQ(r->body.rfind("event: stream\ndata: assistant_done\n\nevent: state\ndata: thinking\n\n", 0), 0u);
  EXPECT_TRUE(r->body.ends_with("event: assistant_done\ndata: \n\n"));
  auto reading = read_stream(r->body);
  ASSERT_GE(reading.phases.size(), 3u);
  EXPECT_EQ(reading.phases[0], "thinking");
  EXPECT_EQ(reading.phases[1], "searching");
  EXPECT_EQ(reading.phases[2], "composing");
  ASSERT_GT(reading.deltas.size(), 2u);
  // Each piece reads the same after the reader's trimming: no white space at either end.
  size_t pos = 0;
  std::string raw_reply;
  while ((pos = r->body.find("event: assistant_delta\ndata: ", pos)) != std::string::npos) {
    pos += 29;
    size_t end = r->body.find("\n\n", pos);
    std::string data = r->body.substr(pos, end - pos);
    EXPECT_FALSE(utf8::starts_or_ends_with_space(data)) << "'" << data << "'";
    EXPECT_EQ(data.find('\n'), std::string::npos);
    raw_reply += data;
  }
  EXPECT_EQ(raw_reply, reading.reply);
  EXPECT_NE(reading.reply.find("阿明"), std::string::npos) << reading.reply;

  // The exchange is stored.
  json history = body_json(c.Get("/history?limit=2"));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["role"], "user");
  EXPECT_EQ(history[0]["content"], "今天好累");
  EXPECT_EQ(history[1]["role"], "assistant");
  EXPECT_EQ(history[1]["content"], reading.reply);
  EXPECT_EQ(history[1]["timestamp"].get<std::string>().size(), 24u);
}

TEST(ChatApi, PlainChatAnswersWithContentAndWorksWithoutAnyCompanion) {
  TestBackend backend;
  auto c = backend.client();
  auto r = post_json(c, "/chat", chat_body("你好"));
  ASSERT_EQ(r->status, 200);
  json reply = body_json(r);
  EXPECT_EQ(reply["role"], "assistant");
  EXPECT_FALSE(reply["content"].get<std::string>().empty());
}

TEST(ChatApi, BadChatBodiesAreRefused) {
  TestBackend backend;
  auto c = backend.client();
  EXPECT_EQ(post_json(c, "/chat/stream", {{"message", ""}})->status, 422);
  EXPECT_EQ(post_json(c, "/chat", {{"context", json::array()}})->status, 422);
  EXPECT_EQ(c.Post("/chat/stream", "not json", "application/json")->status, 400);
}

TEST(ChatApi, RemembersFactsAndRecallsThemLater) {
  TestBackend backend;
  auto c = backend.client();
  json body = chat_body("帮我记住我下周三要面试");
  body["remember"] = json::array({memory_item("1734000000000-abc123", "我下周三要面试")});
  body["remember"][0]["explicit"] = true;
  post_json(c, "/chat", body);
  json memory = body_json(c.Get("/memory"));
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0]["content"], "我下周三要面试");
  EXPECT_EQ(memory[0]["scope"], "long_term");
  EXPECT_EQ(memory[0]["client_id"], "1734000000000-abc123");
  // The searching phase finds the memory: the reply brings it up.
  std::string reply = body_json(post_json(c, "/chat", chat_body("面试好紧张")))["content"];
  EXPECT_NE(reply.find("面试"), std::string::npos) << reply;

  auto id = memory[0]["id"].dump();
  EXPECT_EQ(c.Delete(("/memory/" + id).c_str())->status, 200);
  EXPECT_EQ(c.Delete(("/memory/" + id).c_str())->status, 404);
  EXPECT_EQ(c.Delete("/memory/x")->status, 404);
  EXPECT_EQ(body_json(c.Get("/memory")), json::array());
}

TEST(HistoryApi, LimitDefaultsToTwentyAndIsValidated) {
  TestBackend backend;
  auto c = backend.client();
  for (int i = 0; i < 12; ++i) post_json(c, "/chat", chat_body("消息" + std::to_string(i)));
  EXPECT_EQ(body_json(c.Get("/history")).size(), 20u);
  EXPECT_EQ(body_json(c.Get("/history?limit=500")).size(), 24u);
  EXPECT_EQ(c.Get("/history?limit=0")->status, 422);
  EXPECT_EQ(c.Get("/history?limit=abc")->status, 422);
}

TEST(ProactiveApi, FollowUpOnSomethingTheUserSaidYesterday) {
  auto now = std::make_shared<TimePoint>(std::chrono::system_clock::now());
  ServerSeams seams;
  seams.clock = [now] { return *now; };
  TestBackend backend({}, seams);
  auto c = backend.client();
  EXPECT_EQ(body_json(c.Get("/proactive/followup"))["content"], "");
  json body = chat_body("最近加班好累", json::array({memory_context("阿明", "工作搭子")}));
  body["profile"] = profile("小艾", "阿明", "work");
  post_json(c, "/chat", body);
  // Right after it was said there is nothing to follow up yet.
  EXPECT_EQ(body_json(c.Get("/proactive/followup"))["content"], "");
  *now += std::chrono::hours(20);
  std::string line = body_json(c.Get("/proactive/followup"))["content"];
  EXPECT_NE(line.find("累"), std::string::npos) << line;
  EXPECT_EQ(line.rfind("阿明", 0), 0u) << line;
  *now += std::chrono::hours(80);
  EXPECT_EQ(body_json(c.Get("/proactive/followup"))["content"], "");
}

TEST(ProactiveApi, WeatherIsEmptyWithoutASourceAndALineWithOne) {
  {
    TestBackend backend;
    auto c = backend.client();
    auto r = c.Get("/proactive/weather?location=%E5%90%88%E8%82%A5");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(body_json(r)["content"], "");
  }
  httplib::Server fake;
  std::string seen_query;
  fake.Get("/v1/forecast", [&](const httplib::Request& req, httplib::Response& res) {
    seen_query = req.get_param_value("latitude") + "," + req.get_param_value("longitude");
    res.set_content(R"({"current":{"temperature_2m":18.4,"weather_code":61},
                        "daily":{"temperature_2m_max":[22.0],"temperature_2m_min":[12.0],"precipitation_probability_max":[80]}})",
                    "application/json");
  });
  int port = fake.bind_to_any_port("127.0.0.1");
  std::thread t([&] { fake.listen_after_bind(); });
  while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    TestBackend backend([&](Options& o) { o.weather.forecast_url = "http://127.0.0.1:" + std::to_string(port) + "/v1/forecast"; });
    auto c = backend.client();
    std::string line = body_json(c.Get("/proactive/weather?location=%E5%90%88%E8%82%A5"))["content"];
    EXPECT_EQ(line, "今天合肥有小雨，现在18°C，最高22°C、最低12°C。可能会下雨，出门记得带伞。");
    EXPECT_EQ(seen_query, "31.8200,117.2300");
    // A place the backend cannot locate gives an empty line, so the client shows its own.
    EXPECT_EQ(body_json(c.Get("/proactive/weather?location=Atlantis"))["content"], "");
    EXPECT_EQ(c.Get(("/proactive/weather?location=" + std::string(50, 'x')).c_str())->status, 422);
  }
  fake.stop();
  t.join();
}

TEST(Security, RequestsForAnotherHostNameAreRefused) {
  TestBackend backend;
  auto c = backend.client();
  for (const char* host : {"evil.example", "127.0.0.1.evil.example", "localhost.evil"}) {
    auto r = c.Get("/companions", {{"Host", host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << host;
  }
  for (const char* host : {"localhost", "127.0.0.1:1234", "[::1]:80", "LOCALHOST:8080"})
    EXPECT_EQ(c.Get("/companions", {{"Host", host}})->status, 200) << host;
}

TEST(Security, CorsOnlyForAllowedOrigins) {
  TestBackend backend([](Options& o) { o.allowed_origins.push_back("http://127.0.0.1:5555"); });
  auto c = backend.client();
  auto ok = c.Get("/companions", {{"Origin", "nuvolet://localhost"}});
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "nuvolet://localhost");
  auto added = c.Get("/companions", {{"Origin", "http://127.0.0.1:5555"}});
  EXPECT_EQ(added->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:5555");
  auto foreign = c.Get("/companions", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign->status, 403);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
  auto foreign_post = c.Post("/companions", {{"Origin", "null"}}, new_companion().dump(), "text/plain");
  EXPECT_EQ(foreign_post->status, 403);
  EXPECT_EQ(body_json(c.Get("/companions")), json::array());  // nothing was created
  auto none = c.Get("/companions");
  EXPECT_EQ(none->status, 200);
  EXPECT_FALSE(none->has_header("Access-Control-Allow-Origin"));

  auto preflight = c.Options("/chat/stream", {{"Origin", "nuvolet://localhost"},
                                              {"Access-Control-Request-Method", "POST"},
                                              {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "nuvolet://localhost");
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos);
  EXPECT_EQ(c.Options("/chat/stream", {{"Origin", "https://evil.example"}})->status, 403);
}

// The health answer proves the secret for a nonce, bound to the port it listens on; it never
// carries the secret itself, and an unusable nonce gets no proof.
TEST(Security, TheHealthAnswerProvesTheSecretForANonce) {
  TestBackend backend;
  auto c = backend.anonymous_client();
  const std::string nonce = common::fresh_health_nonce();
  auto res = c.Get("/health?nonce=" + nonce);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const json body = body_json(res);
  EXPECT_EQ(body["status"], "ok");
  ASSERT_TRUE(body["proof"].is_string());
  EXPECT_TRUE(common::health_proof_matches(body["proof"].get<std::string>(), kTestToken, backend.port(), nonce));
  EXPECT_EQ(res->body.find(kTestToken), std::string::npos);
  for (const std::string bad : {std::string(), std::string("short"), std::string(32, 'G'), std::string(200, 'a')}) {
    SCOPED_TRACE(bad);
    const json plain = body_json(c.Get("/health?nonce=" + bad));
    EXPECT_EQ(plain, json({{"status", "ok"}}));
  }
}

// Every route but GET /health answers only requests that carry the secret; a missing, malformed
// or wrong one changes nothing and reads nothing.
TEST(Security, OnlyRequestsWithTheSecretAreAnswered) {
  TestBackend backend;
  auto owner = backend.client();
  post_json(owner, "/companions", new_companion());
  post_json(owner, "/chat", chat_body("我的秘密"));
  const fs::path target = backend.dir() / "moved";
  struct Route {
    const char* method;
    std::string path;
    std::string body;
  } routes[] = {
      {"GET", "/history", ""},
      {"GET", "/memory", ""},
      {"GET", "/companions", ""},
      {"GET", "/companions/active", ""},
      {"POST", "/companions", new_companion().dump()},
      {"POST", "/companions/1/activate", ""},
      {"POST", "/chat", chat_body("你好").dump()},
      {"POST", "/chat/stream", chat_body("你好").dump()},
      {"DELETE", "/memory/1", ""},
      {"GET", "/data-dir", ""},
      {"POST", "/data-dir", json{{"data_dir", target.string()}, {"migrate_existing", true}}.dump()},
      {"GET", "/models/catalog", ""},
      {"GET", "/models/imported", ""},
      {"POST", "/models/catalog/install", R"({"model_key":"haru"})"},
      {"GET", "/live2d/imported/haru/Haru.model3.json", ""},
      {"GET", "/model-previews/builtin/haru.png", ""},
      {"GET", "/proactive/followup", ""},
      {"GET", "/nowhere", ""},
  };
  struct Credentials {
    const char* name;
    httplib::Headers headers;
  } presented[] = {
      {"no secret", {}},
      {"a wrong secret", {{"Authorization", "Bearer wrong-secret-0123456789abcdef"}}},
      {"the secret with one byte changed", {{"Authorization", std::string("Bearer ") + kTestToken + "x"}}},
      {"the secret under another scheme", {{"Authorization", std::string("Basic ") + kTestToken}}},
      {"the secret as a bare value", {{"Authorization", kTestToken}}},
      // A page's form post or no-cors fetch: a simple request from the document's own origin.
      {"a simple request from the document's origin", {{"Origin", "nuvolet://localhost"}}},
  };
  auto c = backend.anonymous_client();
  for (auto& who : presented) {
    for (auto& r : routes) {
      SCOPED_TRACE(std::string(who.name) + ": " + r.method + " " + r.path);
      httplib::Request req;
      req.method = r.method;
      req.path = r.path;
      req.headers = who.headers;
      req.body = r.body;
      if (!r.body.empty()) req.set_header("Content-Type", "text/plain");
      auto res = c.send(req);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
      EXPECT_TRUE(body_json(res)["detail"].is_string());
      EXPECT_EQ(res->body.find("我的秘密"), std::string::npos);
    }
  }
  EXPECT_EQ(c.Get("/health")->status, 200);
  // Nothing changed: the data folder stayed, no companion or message was added.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(body_json(owner.Get("/data-dir"))["data_dir"], backend.options().home.string());
  EXPECT_EQ(body_json(owner.Get("/companions")).size(), 1u);
  EXPECT_EQ(body_json(owner.Get("/history")).size(), 2u);
  // The document's page can read why (the answer names its origin), and its preflight, which
  // carries no secret, is still answered.
  auto refused = c.Get("/memory", {{"Origin", "nuvolet://localhost"}});
  EXPECT_EQ(refused->get_header_value("Access-Control-Allow-Origin"), "nuvolet://localhost");
  auto preflight = c.Options("/memory", {{"Origin", "nuvolet://localhost"},
                                         {"Access-Control-Request-Method", "GET"},
                                         {"Access-Control-Request-Headers", "authorization"}});
  EXPECT_EQ(preflight->status, 204);
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
  // With the secret everything works, the scheme's name in any case.
  EXPECT_EQ(owner.Get("/memory")->status, 200);
  EXPECT_EQ(c.Get("/memory", {{"Authorization", std::string("bearer ") + kTestToken}})->status, 200);
}

TEST(Security, BodiesOverOneMebibyteAreRefused) {
  TestBackend backend;
  auto c = backend.client();
  std::string big = R"({"message":")" + std::string(kMaxBodyBytes, 'a') + R"("})";
  auto r = c.Post("/chat", big, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(body_json(r)["detail"].is_string());
  EXPECT_EQ(body_json(c.Get("/history")), json::array());
}

TEST(Security, UnknownPathsAnswer404WithADetail) {
  TestBackend backend;
  auto c = backend.client();
  auto r = c.Get("/nothing/here");
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(body_json(r)["detail"].is_string());
}

}  // namespace
}  // namespace nuvolet::backend
