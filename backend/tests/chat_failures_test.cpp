// A failing AI service over HTTP: the stream ends with the cause, the plain reply answers 502,
// nothing invented is sent or stored, the user's message is kept, and text that arrived before a
// break is kept and marked cut off. Thinking models' thoughts never reach the reply.
#include <gtest/gtest.h>

#include <atomic>

#include "base/utf8.hpp"
#include "test_support.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;
using Reply = ScriptedModel::Reply;

const char* kKey = "sk-test-secret-0123456789";

// The whole body goes out as one write with no wait. The type defaults to JSON because most of the
// error bodies below are JSON; the two HTML pages pass their own.
Reply status_reply(int status, std::string body, std::string type = "application/json") {
  return {status, std::move(type), {{0, std::move(body)}}};
}

// Each event becomes a write of its own, so a case decides where the stream is cut. Status and
// content type keep Reply's defaults, and a case that needs a wait between events spells out the
// Reply itself.
Reply stream_reply(std::vector<std::string> events) {
  Reply r;
  for (auto& e : events) r.writes.push_back({0, std::move(e)});
  return r;
}

// `kind` is the string clients read. It is compared with the error event of the stream, the error
// stored in the history and the body of the plain 502.
struct FailureCase {
  const char* name;
  Reply reply;
  const char* kind;
};

// The status alone does not settle the kind: a 400 whose code is model_not_found counts as
// not_found, a 200 carrying a web page as bad_response, and a 200 stream holding an error object
// with code 429 as rate_limited. The last case ends properly with a stop and [DONE], yet it is
// cut_off, because thoughts are no reply and no text came after them.
std::vector<FailureCase> failure_cases() {
  return {
      {"key refused", status_reply(401, R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})"),
       "auth"},
      {"forbidden", status_reply(403, R"({"error":"forbidden"})"), "auth"},
      {"no such model", status_reply(404, R"({"error":{"message":"model \"qwen9\" not found, try pulling it first"}})"),
       "not_found"},
      {"a missing model answered with 400",
       status_reply(400, R"({"error":{"message":"The model `gpt-9` does not exist","code":"model_not_found"}})"),
       "not_found"},
      {"no credit", status_reply(429, R"({"error":{"message":"You exceeded your current quota"}})"), "rate_limited"},
      {"a server error", status_reply(500, R"({"error":{"message":"internal error"}})"), "server"},
      {"a gateway timeout", status_reply(504, "<html>504 Gateway Time-out</html>", "text/html"), "timeout"},
      {"a web page", status_reply(200, "<!DOCTYPE html><html><body>Login</body></html>", "text/html"), "bad_response"},
      {"an error inside the stream", stream_reply({"data: {\"error\":{\"message\":\"Rate limit\",\"code\":429}}\n\n"}),
       "rate_limited"},
      {"a stream that ends before any text", stream_reply({": keep-alive\n\n"}), "cut_off"},
      {"a reply of thoughts only", stream_reply({delta_event("<think>想一想"), kStopEvent, kDoneEvent}), "cut_off"},
  };
}

// Needs at least one block, since back() on an empty vector is undefined. The pair is returned as
// a copy, so it does not depend on the reading it came from.
std::pair<std::string, std::string> last_block(const StreamReading& s) { return s.blocks.back(); }

// Sends two messages, the first to the stream and the second to the plain endpoint, and needs a
// backend with an empty history, because it counts one entry after the first and two after the
// second. A failed ASSERT leaves this helper but not the calling test, whose later checks still
// run.
void expect_failure_answers(TestBackend& backend, const std::string& kind, const std::string& message) {
  auto c = backend.client();
  auto r = post_json(c, "/chat/stream", chat_body(message));
  ASSERT_TRUE(r);
  // The failure shows in the last event, not in the status: the stream answers 200 where the plain
  // endpoint answers 502 for the same cause.
  ASSERT_EQ(r->status, 200);
  // This bites where the model was configured with kKey, so that the key could turn up in an error
  // text; the tests that set no key pass it trivially.
  EXPECT_EQ(r->body.find(kKey), std::string::npos);
  StreamReading s = read_stream(r->body);
  EXPECT_TRUE(s.deltas.empty()) << "nothing invented is sent: " << s.reply;
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "assistant_done"), 0) << "the error is the end";
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "offline"), 0);
  auto [event, data] = last_block(s);
  ASSERT_EQ(event, "assistant_error");
  json error = json::parse(data);
  EXPECT_EQ(error["kind"], kind);
  EXPECT_TRUE(utf8::valid(error["detail"].get<std::string>()));
  EXPECT_FALSE(error["detail"].get<std::string>().empty());

  json history = body_json(c.Get("/history"));
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["role"], "user");
  EXPECT_EQ(history[0]["content"], message);
  // The user's entry carries the very object that was streamed, kind and detail alike, so a window
  // that reloads the history can show the same error.
  EXPECT_EQ(history[0]["error"], error);

  auto plain = post_json(c, "/chat", chat_body(message + "？"));
  ASSERT_EQ(plain->status, 502);
  json body = body_json(plain);
  EXPECT_EQ(body["kind"], kind);
  EXPECT_FALSE(body.contains("content"));
  history = body_json(c.Get("/history"));
  // Two entries, both from the user: a stored reply to either request would make it three or more.
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[1]["role"], "user");
}

TEST(ChatFailures, EachKindEndsTheStreamAndStoresOnlyTheUsersMessage) {
  for (auto& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh model and backend for each case, so the history starts empty and the request count
    // starts at zero.
    ScriptedModel model(c.reply);
    TestBackend backend([&](Options& o) { model.configure(o, kKey); });
    expect_failure_answers(backend, c.kind, "在吗");
    // One request for the stream and one for the plain reply. A third would mean that a failed
    // call had been tried again, which must not happen even for a 429 or a 500.
    EXPECT_EQ(model.requests(), 2u);
  }
}

TEST(ChatFailures, AnUnreachableServiceIsNamed) {
  TestBackend backend([&](Options& o) {
    o.chat.llm.base_url = "http://127.0.0.1:1/v1";  // nothing listens on port 1
    o.chat.llm.model = "m";
  });
  expect_failure_answers(backend, "unreachable", "你好");
}

TEST(ChatFailures, AServiceThatNeverStartsTimesOut) {
  ScriptedModel model({200, "text/event-stream", {{2500, delta_event("太晚了")}}});
  TestBackend backend([&](Options& o) {
    model.configure(o);
    // Both limits are one second and the first write waits 2500 milliseconds, so no byte arrives
    // in time. Silence before any text is a timeout; the same silence after some text is cut_off,
    // as the next test shows.
    o.chat.llm.first_byte_seconds = 1;
    o.chat.llm.timeout_seconds = 1;
  });
  expect_failure_answers(backend, "timeout", "你好");
}

TEST(ChatFailures, TextBeforeABreakIsKeptAndMarkedCutOff) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // All cases deliver the same tagged text before they break, so one set of expectations fits
  // them. The first simply ends without a finish reason or [DONE]. The last does end with [DONE],
  // but its finish reason "length" means the text is incomplete, so it is marked as cut off too.
  const Case cases[] = {
      {"the connection closes", stream_reply({delta_event("[joy]你好，"), delta_event("今天")})},
      {"an error arrives", stream_reply({delta_event("[joy]你好，"), delta_event("今天"),
                                         "data: {\"error\":{\"message\":\"overloaded\",\"code\":503}}\n\n"})},
      {"the service falls silent", {200, "text/event-stream", {{0, delta_event("[joy]你好，今天")}, {2500, kDoneEvent}}}},
      {"the reply is longer than allowed",
       stream_reply({delta_event("[joy]你好，今天"),
                     "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n", kDoneEvent})},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedModel model(k.reply);
    TestBackend backend([&](Options& o) {
      model.configure(o);
      // Makes the silent case give up during its 2500 millisecond wait; the other cases have no
      // waits.
      o.chat.llm.timeout_seconds = 1;
    });
    auto c = backend.client();
    StreamReading s = read_stream(post_json(c, "/chat/stream", chat_body("在吗"))->body);
    EXPECT_EQ(s.reply, "你好，今天");
    auto [event, data] = last_block(s);
    ASSERT_EQ(event, "assistant_error");
    json error = json::parse(data);
    EXPECT_EQ(error["kind"], "cut_off");
    EXPECT_NE(error["detail"].get<std::string>().find("回复被中断了"), std::string::npos) << error["detail"];

    json history = body_json(c.Get("/history"));
    ASSERT_EQ(history.size(), 2u);
    // Once some text has arrived, the error belongs to the stored reply and the user's entry stays
    // clear of it. With no text there is no reply entry, and the error sits on the user's message
    // instead.
    EXPECT_FALSE(history[0].contains("error"));
    EXPECT_EQ(history[1]["content"], "你好，今天");
    EXPECT_EQ(history[1]["error"], error);

    // A broken plain reply answers 502 and still carries the text and feelings that arrived, so a
    // client must read the body of a failed answer as well.
    auto plain = post_json(c, "/chat", chat_body("还在吗"));
    ASSERT_EQ(plain->status, 502);
    json body = body_json(plain);
    EXPECT_EQ(body["kind"], "cut_off");
    EXPECT_EQ(body["content"], "你好，今天");
    EXPECT_EQ(body["emotions"], json::parse(R"([{"at":0,"name":"joy"}])"));
  }
}

TEST(ChatFailures, WithoutAServiceTheOfflineCompanionSaysSo) {
  TestBackend backend;
  auto c = backend.client();
  StreamReading s = read_stream(post_json(c, "/chat/stream", chat_body("你好"))->body);
  auto offline = std::find(s.events.begin(), s.events.end(), "offline");
  ASSERT_NE(offline, s.events.end());
  // The search runs over the events ahead of `offline` and returns its end when it finds nothing,
  // so equality means that no text went out before the notice.
  EXPECT_EQ(std::find(s.events.begin(), offline, "assistant_delta"), offline) << "before the reply";
  // `events` and `blocks` run in parallel, so the position of an event name is also the index of
  // its data.
  EXPECT_EQ(json::parse(s.blocks[offline - s.events.begin()].second)["detail"], "还没有连接 AI 服务，现在是离线陪伴模式。");
  EXPECT_FALSE(s.reply.empty());
  EXPECT_EQ(s.events.back(), "assistant_done");
  json history = body_json(c.Get("/history"));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_FALSE(history[1].contains("error"));
}

// The configuration is read at each message: a saved change counts from the next one on.
TEST(ChatFailures, TheServiceIsReadAtEachMessage) {
  FakeModel model({"[joy]来啦"});
  // The backend calls the lambda while it answers and the test changes the configuration in
  // between, so both share it under a mutex. The lambda holds shared pointers by value, which
  // keeps the configuration and the mutex alive for as long as the callback exists.
  auto current = std::make_shared<LlmConfig>();
  auto guard = std::make_shared<std::mutex>();
  TestBackend backend([&](Options& o) {
    o.chat.llm_config = [current, guard] {
      std::lock_guard lock(*guard);
      // The copy is made while the lock is held, so the caller never sees an address without its
      // model name.
      return *current;
    };
  });
  auto c = backend.client();
  StreamReading first = read_stream(post_json(c, "/chat/stream", chat_body("在吗"))->body);
  EXPECT_NE(std::find(first.events.begin(), first.events.end(), "offline"), first.events.end());
  {
    // The lock must be released before the next request: the callback takes the same mutex while
    // this thread waits for the answer, and holding it here would block both.
    std::lock_guard lock(*guard);
    current->base_url = model.base_url();
    current->model = "test-model";
  }
  StreamReading second = read_stream(post_json(c, "/chat/stream", chat_body("在吗"))->body);
  EXPECT_EQ(second.reply, "来啦");
  EXPECT_EQ(std::find(second.events.begin(), second.events.end(), "offline"), second.events.end());
}

// Thoughts, as reasoning members or as a "<think>" block cut by the stream, are never sent,
// stored or remembered; the stream says when the model thinks.
TEST(ChatThinking, ThoughtsNeverReachTheReply) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
  };
  // The second case cuts the opening tag, the closing tag and the feeling tag after them. Joined,
  // it reads "<think>", thoughts, "</think>", two line feeds, "[joy]你好呀！", and the expected reply
  // is 你好呀！ without the line feeds.
  const Case cases[] = {
      {"reasoning members",
       {delta_event("用户在问我", "reasoning_content"), delta_event("想一想", "reasoning"), delta_event("[joy]你好呀！"),
        kStopEvent, kDoneEvent}},
      {"a think block cut by the stream",
       {delta_event("<thi"), delta_event("nk>\n用户在问我"), delta_event("想一想</th"), delta_event("ink>\n\n[jo"),
        delta_event("y]你好呀！"), kStopEvent, kDoneEvent}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedModel model(stream_reply(k.events));
    TestBackend backend([&](Options& o) { model.configure(o); });
    auto c = backend.client();
    json body = chat_body("你好");
    // Gives the memories something to hold, with words that share nothing with the thoughts
    // searched for below.
    body["remember"] = json::array({{{"id", "1734000000000-hi0001"}, {"content", "我喜欢打招呼"}, {"scope", "preference"},
                                     {"explicit", false}}});
    auto r = post_json(c, "/chat/stream", body);
    StreamReading s = read_stream(r->body);
    EXPECT_EQ(s.reply, "你好呀！");
    EXPECT_EQ(s.events.back(), "assistant_done");
    std::vector<std::string> thinking;
    size_t first_delta = std::find(s.events.begin(), s.events.end(), "assistant_delta") - s.events.begin();
    for (size_t i = 0; i < s.blocks.size(); ++i)
      if (s.blocks[i].first == "thinking") {
        thinking.push_back(s.blocks[i].second);
        EXPECT_LT(i, first_delta) << "thinking comes before the reply";
      }
    // One start and one end for the whole reply, although the first case sends its thoughts in two
    // separate events.
    EXPECT_EQ(thinking, (std::vector<std::string>{"start", "end"}));
    json plain = body_json(post_json(c, "/chat", body));
    EXPECT_EQ(plain["content"], "你好呀！");
    // Read after both requests, so it covers what the stream and the plain reply stored.
    std::string stored = c.Get("/history")->body + c.Get("/memory")->body;
    for (const char* thought : {"用户在问我", "想一想", "<think", "</think"}) {
      EXPECT_EQ(r->body.find(thought), std::string::npos) << thought;
      EXPECT_EQ(stored.find(thought), std::string::npos) << thought;
      // dump() leaves Chinese characters unescaped by default, so the thoughts can be found in it
      // as written.
      EXPECT_EQ(plain.dump().find(thought), std::string::npos) << thought;
    }
  }
}

// A local model that takes its time to load answers after a long first wait; the idle limit
// applies only once the reply has begun.
TEST(ChatThinking, ALateFirstTokenIsWaitedFor) {
  // The first wait of 2200 milliseconds is longer than the idle limit of one second but shorter
  // than the six seconds allowed for the first byte. Applying the idle limit from the start would
  // turn this reply into a timeout.
  ScriptedModel model({200, "text/event-stream", {{2200, delta_event("终于")}, {0, delta_event("来了")}, {0, kDoneEvent}}});
  TestBackend backend([&](Options& o) {
    model.configure(o);
    o.chat.llm.first_byte_seconds = 6;
    o.chat.llm.timeout_seconds = 1;
  });
  auto c = backend.client();
  StreamReading s = read_stream(post_json(c, "/chat/stream", chat_body("在吗"))->body);
  EXPECT_EQ(s.reply, "终于来了");
  EXPECT_EQ(s.events.back(), "assistant_done");
}

}  // namespace
}  // namespace nuvolet::backend
