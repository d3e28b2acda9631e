// The reader of a model's streamed reply and the thinking filter, fed the shapes real services
// send, cut at every byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/completion_stream.hpp"
#include "ai/think_filter.hpp"

namespace nuvolet::backend {
namespace {

// One event with a single choice whose delta holds `member`. The dump is compact, so the JSON
// stays on one data line, and it does not escape non-ASCII text, so the characters go in as raw
// UTF-8 and the byte cuts below also fall inside them.
std::string chunk(const std::string& member, const std::string& text) {
  return "data: " + nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{member, text}}}}}}}.dump(-1, ' ', false) + "\n\n";
}
// Either ending is enough for a complete reply: the cases below include a finish reason without
// [DONE] and [DONE] without a finish reason. With neither, the reading is cut_off.
const std::string kStop = "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
const std::string kDone = "data: [DONE]\n\n";

// `failure` stays empty when the reader accepts the stream. `text` is kept in either case, because
// text that came before a failure still counts.
struct Reading {
  std::string text;
  int reasoning = 0;
  std::optional<FailureKind> failure;
  std::string detail;
};

// Feeds `body` in the given parts, stopping where the reader says so.
Reading read_parts(const std::vector<std::string>& parts) {
  Reading out;
  // The first handler takes each piece of text and returns true to go on; the second is told that
  // reasoning arrived but not what it said.
  CompletionStreamReader reader({[&](std::string_view t) {
                                   out.text += t;
                                   return true;
                                 },
                                 [&] { ++out.reasoning; }});
  for (auto& p : parts)
    if (!reader.feed(p)) break;
  // feed() only says whether to go on; the cause comes from finish(), so it is called after an
  // early stop as well.
  if (auto f = reader.finish()) {
    out.failure = f->kind;
    out.detail = f->detail;
  }
  return out;
}

// `text` is what must have been handed out even when the case fails: the error inside a 200 stream
// still expects the 我 that came before it. The defaults describe a reply without reasoning or
// failure.
struct StreamCase {
  const char* name;
  std::string body;
  std::string text;
  bool reasoning = false;
  std::optional<FailureKind> failure;
};

// Bodies that are not event streams are judged too: a whole JSON answer yields its text, a JSON
// error is classified by its content, and anything else is bad_response. In an error the message
// can decide the kind, as with "model 'qwen9' not found", which is not_found although its type is
// invalid_request_error.
std::vector<StreamCase> stream_cases() {
  return {
      {"plain", chunk("content", "你好") + chunk("content", "呀") + kStop + kDone, "你好呀"},
      {"content-filter results first, usage last",
       "data: {\"choices\":[],\"prompt_filter_results\":[{\"prompt_index\":0,\"content_filter_results\":{}}]}\n\n" +
           chunk("content", "好的") + kStop +
           "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2}}\n\n" + kDone,
       "好的"},
      {"comments and keep-alive lines",
       ": OPENROUTER PROCESSING\n\n:\n\n" + chunk("content", "在") + ": keep-alive\n\n" + chunk("content", "的") + kStop +
           kDone,
       "在的"},
      {"data: without a space",
       "data:{\"choices\":[{\"delta\":{\"content\":\"嗯\"}}]}\n\ndata:[DONE]\n\n", "嗯"},
      {"CRLF line ends",
       "data: {\"choices\":[{\"delta\":{\"content\":\"早\"}}]}\r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"安\"}}]}\r\n\r\n"
       "data: [DONE]\r\n\r\n",
       "早安"},
      {"CR line ends", "data: {\"choices\":[{\"delta\":{\"content\":\"晚安\"}}]}\r\rdata: [DONE]\r\r", "晚安"},
      {"no blank line between events",
       "data: {\"choices\":[{\"delta\":{\"content\":\"一\"}}]}\ndata: {\"choices\":[{\"delta\":{\"content\":\"二\"}}]}\n"
       "data: [DONE]\n",
       "一二"},
      {"event and id fields", "id: 1\nevent: message\n" + chunk("content", "好") + "retry: 1000\n\n" + kDone, "好"},
      {"a byte-order mark and leading blank lines", "\xEF\xBB\xBF\n\n" + chunk("content", "嗨") + kDone, "嗨"},
      {"a finish reason, then the connection ends without [DONE]", chunk("content", "完") + kStop, "完"},
      {"reasoning_content is never text",
       chunk("reasoning_content", "用户在问候") + chunk("reasoning_content", "，回个好") + chunk("content", "你好") + kStop +
           kDone,
       "你好", true},
      {"reasoning is never text", chunk("reasoning", "想想") + chunk("content", "好呀") + kDone, "好呀", true},
      {"an error object inside a 200 stream",
       chunk("content", "我") + "data: {\"error\":{\"message\":\"Rate limit reached\",\"code\":429}}\n\n", "我", false,
       FailureKind::rate_limited},
      {"an error event", "event: error\ndata: {\"message\":\"upstream overloaded\"}\n\n", "", false, FailureKind::server},
      {"an error saying the model is missing",
       "data: {\"error\":{\"message\":\"model 'qwen9' not found\",\"type\":\"invalid_request_error\"}}\n\n", "", false,
       FailureKind::not_found},
      {"an HTML page", "<!DOCTYPE html><html><body>Welcome to nginx!</body></html>", "", false,
       FailureKind::bad_response},
      {"a JSON error body", R"({"error":{"message":"Invalid API key","code":401}})", "", false, FailureKind::auth},
      {"another JSON body", R"({"status":"ok","models":[]})", "", false, FailureKind::bad_response},
      {"an answer that was not streamed",
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"你好！"},"finish_reason":"stop"}]})", "你好！"},
      {"plain text", "Internal Server Error\n", "", false, FailureKind::bad_response},
      {"an empty body", "", "", false, FailureKind::bad_response},
      {"a chunk that is not JSON", chunk("content", "好") + "data: {not json\n\n", "好", false, FailureKind::bad_response},
      {"a stream that breaks off", chunk("content", "说到一半"), "说到一半", false, FailureKind::cut_off},
  };
}

TEST(CompletionStream, ReadsEveryShapeCutAtEveryByte) {
  for (auto& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> feeds = {{c.body}};
    std::vector<std::string> bytes;
    for (char ch : c.body) bytes.emplace_back(1, ch);
    feeds.push_back(bytes);
    // A body of n bytes gives n + 1 feeds: whole, byte by byte, and n - 1 cuts in two. 你 takes
    // three bytes in UTF-8, so two of the cuts split it, and another falls between the CR and LF
    // of a line end, which must still count as one.
    for (size_t cut = 1; cut < c.body.size(); ++cut) feeds.push_back({c.body.substr(0, cut), c.body.substr(cut)});
    for (auto& parts : feeds) {
      // read_parts builds a new reader for each feed, so nothing carries over from one cut to the
      // next.
      Reading r = read_parts(parts);
      ASSERT_EQ(r.text, c.text) << "in " << parts.size() << " parts, the first " << parts[0].size() << " bytes";
      ASSERT_EQ(r.reasoning > 0, c.reasoning);
      // ASSERT rather than EXPECT, so that one broken case reports its first bad cut and not
      // hundreds of them.
      ASSERT_EQ(r.failure, c.failure) << r.detail;
      if (r.failure) ASSERT_FALSE(r.detail.empty());
    }
  }
}

TEST(CompletionStream, AHandlerStopsTheReading) {
  CompletionStreamReader reader({[](std::string_view) { return false; }, {}});
  // Both pieces arrive in one part, and the handler refuses the first.
  EXPECT_FALSE(reader.feed(chunk("content", "一") + chunk("content", "二")));
  EXPECT_TRUE(reader.stopped());
  // A reading the handler ended is no failure, even though neither a finish reason nor [DONE] was
  // seen; otherwise a deliberate stop would be reported as cut_off.
  EXPECT_EQ(reader.finish(), std::nullopt);
}

TEST(CompletionStream, TellsTheFinishReason) {
  CompletionStreamReader reader({[](std::string_view) { return true; }, {}});
  reader.feed(chunk("content", "一") + "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n" + kDone);
  // For the reader, "length" is a regular end. It only passes the reason on, and the chat turns it
  // into a reply marked as cut off.
  EXPECT_EQ(reader.finish(), std::nullopt);
  EXPECT_EQ(reader.finish_reason(), "length");
}

struct ThinkCase {
  std::string content;
  std::string reply;
  bool thoughts;
};

TEST(ThinkFilter, TakesOutTheThoughtsAtTheStartCutAtEveryPosition) {
  // "</thin</think>" needs the search for the closing tag to start afresh after a near miss. White
  // space before a block goes with it, while white space after it, or before ordinary text, is
  // kept. "<think" alone and "<thinking" are not the tag and come out unchanged, and a block
  // counts only at the start.
  const ThinkCase cases[] = {
      {"<think>用户在打招呼。</think>你好呀！", "你好呀！", true},
      {"\n<think>\n嗯……\n</think>\n\n你好", "\n\n你好", true},
      {"<think></think>答", "答", true},
      {"<think>a</thin</think>b", "b", true},
      {"<think><think>x</think>y", "y", true},
      {"<think>想了很久还没想完", "", true},
      {"<think", "<think", false},
      {"<thinking about it", "<thinking about it", false},
      {"你好<think>不是开头</think>", "你好<think>不是开头</think>", false},
      {"  <b>粗</b>", "  <b>粗</b>", false},
      {"", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Every way of cutting the content in two, and byte by byte.
    std::vector<std::vector<std::string>> feeds;
    // The cuts include both ends, so an empty push is tried before and after the content.
    for (size_t cut = 0; cut <= c.content.size(); ++cut) feeds.push_back({c.content.substr(0, cut), c.content.substr(cut)});
    std::vector<std::string> bytes;
    for (char ch : c.content) bytes.emplace_back(1, ch);
    feeds.push_back(bytes);
    for (auto& parts : feeds) {
      ThinkFilter f;
      std::string reply;
      int started = 0, ended = 0;
      auto take = [&](const ThinkFilter::Output& o) {
        reply += o.text;
        // Adding the flags counts the outputs that announce a start or an end, so a repeated
        // announcement shows up as 2.
        started += o.started;
        ended += o.ended;
        // A block that lies within one push gives an output with both flags set; a start without
        // an end must leave the filter thinking.
        ASSERT_FALSE(o.started && !o.ended && !f.thinking()) << "a start leaves the filter thinking";
      };
      for (auto& p : parts) take(f.push(p));
      // finish() belongs to the reading: it releases text held back as a possible tag, such as a
      // lone "<think", and closes a block whose end never came.
      take(f.finish());
      ASSERT_EQ(reply, c.reply);
      ASSERT_EQ(started, c.thoughts ? 1 : 0);
      ASSERT_EQ(ended, started) << "an end follows every start";
      ASSERT_EQ(f.had_thoughts(), c.thoughts);
    }
  }
}

}  // namespace
}  // namespace nuvolet::backend
