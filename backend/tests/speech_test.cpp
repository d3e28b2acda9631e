// Spoken replies: the built-in engine's WAV, the voices, bad requests, the cache, and a remote
// OpenAI-compatible speech service played by a stand-in on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "voice/speech_service.hpp"
#include "test_support.hpp"
#include "http/validation.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;

// The tests start a TestBackend on a loopback port, post to /speech with a client that carries the
// token, and judge the reply by status, headers and body. Built-in audio goes through read_wav,
// which checks the header and measures length and peak, so no reference recording is needed. For
// the remote engine, a local HTTP server must be listening before the backend is built, because
// configure puts its port into the options. That server records or counts its requests, which is
// how a cached reply is told from a fresh one. Declaring it before the backend also means it
// outlives the backend that calls it.
struct WavInfo {
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0, data_bytes = 0;
  double seconds = 0;
  // Largest absolute sample. It is an int because the magnitude of -32768 does not fit in an
  // int16_t.
  int peak = 0;
};

// Reads n little-endian bytes from the highest down, so 44 AC 00 00 gives 0xAC44 = 44100. The cast
// to unsigned char keeps bytes above 0x7F from being sign-extended. n may be at most 4, and the
// caller keeps the range inside b.
uint32_t le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// Accepts only the plain layout with a 44-byte header and the data chunk at offset 36; another
// chunk in between fails the check. The checks are EXPECT because gtest's ASSERT macros cannot be
// used in a function that returns a value.
WavInfo read_wav(const std::string& b) {
  WavInfo w;
  EXPECT_GE(b.size(), 44u);
  // Returns all zeros for a short body, since the fixed offsets below would read past its end.
  if (b.size() < 44) return w;
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own eight bytes: the tag and the size field.
  EXPECT_EQ(le(b, 4, 4), b.size() - 8);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(b.substr(36, 4), "data");
  w.format = static_cast<uint16_t>(le(b, 20, 2));
  w.channels = static_cast<uint16_t>(le(b, 22, 2));
  w.rate = le(b, 24, 4);
  w.bits = static_cast<uint16_t>(le(b, 34, 2));
  w.data_bytes = le(b, 40, 4);
  EXPECT_EQ(w.data_bytes, b.size() - 44);
  // Bytes per second must agree with the other fields: 22050 Hz, mono, 16 bits gives 44100.
  EXPECT_EQ(le(b, 28, 4), w.rate * w.channels * w.bits / 8);
  // The guard avoids dividing by zero on a broken header. 88200 data bytes at 22050 Hz, mono, 16
  // bits are 2 seconds.
  if (w.rate && w.channels && w.bits) w.seconds = double(w.data_bytes) / (w.rate * w.channels * (w.bits / 8));
  // The int16_t cast restores the sign, so FF FF counts as -1 and not 65535. Samples are read as
  // 16-bit whatever the header says, and an odd last byte is ignored.
  for (size_t i = 44; i + 1 < b.size(); i += 2) w.peak = std::max(w.peak, std::abs(int(int16_t(le(b, i, 2)))));
  return w;
}

const std::string kSentence = "你好，今天天气真好，我们一起去公园散步吧。";  // 20 characters

TEST(Speech, BuiltinEngineSpeaksMandarinAsWav) {
  TestBackend backend;
  auto c = backend.client();
  auto r = post_json(c, "/speech", {{"text", kSentence}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
  WavInfo w = read_wav(r->body);
  EXPECT_EQ(w.format, 1);
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.bits, 16);
  EXPECT_GE(w.rate, 16000u);
  // Mandarin at some three to six syllables a second, pauses included. A voice that reads the
  // dictionary's pinyin as English says each tone's digit too and takes far longer.
  EXPECT_GT(w.seconds, 20 / 8.0);
  // Together with the lower bound this leaves a window of 2.5 to about 6.7 seconds.
  EXPECT_LT(w.seconds, 20 / 3.0);
  EXPECT_GT(w.peak, 3000) << "the audio is not silence";

  // Twice the text takes about twice as long: the characters are read, not skipped.
  auto twice = post_json(c, "/speech", {{"text", kSentence + kSentence}});
  ASSERT_EQ(twice->status, 200);
  // A length of zero would not have stopped the test above, but the floating-point division then
  // gives infinity or NaN, which cannot pass both bounds.
  double ratio = read_wav(twice->body).seconds / w.seconds;
  EXPECT_GT(ratio, 1.6);
  EXPECT_LT(ratio, 2.4);
}

// The second request pads the text and names the voice that the first left out. It can only hit if
// the text is trimmed and the default voice resolved before the cache is looked up.
TEST(Speech, SameTextAndVoiceComeFromTheCache) {
  TestBackend backend;
  auto c = backend.client();
  auto first = post_json(c, "/speech", {{"text", "我在呢。"}});
  auto again = post_json(c, "/speech", {{"text", "  我在呢。 "}, {"voice", "builtin:cmn-soft"}});
  auto other_voice = post_json(c, "/speech", {{"text", "我在呢。"}, {"voice", "builtin:cmn"}});
  ASSERT_EQ(first->status, 200);
  ASSERT_EQ(again->status, 200);
  ASSERT_EQ(other_voice->status, 200);
  EXPECT_EQ(first->get_header_value("X-Speech-Cache"), "miss");
  EXPECT_EQ(again->get_header_value("X-Speech-Cache"), "hit");
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(other_voice->get_header_value("X-Speech-Cache"), "miss");
  // Different audio shows that the voice was really changed, beyond the header reporting a miss.
  EXPECT_NE(other_voice->body, first->body);
}

TEST(Speech, VoicesListsTheBuiltinVoicesDefaultFirst) {
  TestBackend backend;
  auto c = backend.client();
  auto r = c.Get("/voices");
  ASSERT_EQ(r->status, 200);
  json voices = body_json(r);
  ASSERT_GE(voices.size(), 2u);
  EXPECT_EQ(voices[0]["id"], "builtin:cmn-soft");
  for (auto& v : voices) {
    EXPECT_EQ(v["engine"], "builtin");
    EXPECT_FALSE(v["name"].get<std::string>().empty());
    // Every listed id must be usable as it stands in a speech request, so a voice that is listed
    // but cannot speak fails here.
    EXPECT_EQ(post_json(c, "/speech", {{"text", "嗯"}, {"voice", v["id"]}})->status, 200) << v["id"];
  }
}

TEST(Speech, BadRequestsAre422WithDetail) {
  TestBackend backend;
  auto c = backend.client();
  struct Case {
    const char* name;
    json body;
  };
  // U+3000 is the ideographic space, so blank text has to be recognised beyond ASCII white space.
  // The two long texts have 501 characters each, but 501 and 1503 bytes.
  const Case cases[] = {
      {"no text", json::object()},
      {"empty text", {{"text", ""}}},
      {"only white space", {{"text", " \n\u3000"}}},
      {"too long", {{"text", std::string(501, 'a')}}},
      {"too long in characters", {{"text", [] {
         std::string s;
         for (int i = 0; i < 501; ++i) s += "好";
         return s;
       }()}}},
      {"text not a string", {{"text", 5}}},
      {"unknown voice", {{"text", "你好"}, {"voice", "builtin:nobody"}}},
      {"voice not a string", {{"text", "你好"}, {"voice", 3}}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = post_json(c, "/speech", k.body);
    ASSERT_EQ(r->status, 422);
    EXPECT_TRUE(body_json(r)["detail"].is_string());
  }
  // 500 characters are still spoken.
  std::string longest;
  for (int i = 0; i < 500; ++i) longest += "好";
  // These 500 characters take 1500 bytes in UTF-8, so a limit counted in bytes would reject them.
  // Calling the parser directly avoids synthesising such a long text.
  EXPECT_EQ(parse_speech_request({{"text", longest}}).text, longest);
}

// An OpenAI-compatible speech endpoint that answers with the given status, type and body.
class FakeSpeechServer {
 public:
  // Returns only once the server is running, so a backend may connect right after construction.
  // The handler runs on the server's threads while the test reads from its own.
  FakeSpeechServer(int status, std::string type, std::string body) : status_(status), type_(type), body_(body) {
    server_.Post("/v1/audio/speech", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Only the recorded requests and header need the lock; the scripted answer does not change
        // after construction.
        std::lock_guard lock(mutex_);
        requests_.push_back(json::parse(req.body));
        authorization_ = req.get_header_value("Authorization");
      }
      res.status = status_;
      res.set_content(body_, type_);
    });
    // Binding happens before the thread starts, so the port is known by the time configure needs
    // it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes listen_after_bind return, which lets join finish. Destroying a thread that is still
  // joinable would terminate the program.
  ~FakeSpeechServer() {
    server_.stop();
    thread_.join();
  }
  void configure(Options& o) const {
    // The address ends at /v1; the backend has to add /audio/speech to reach the handler.
    o.speech.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
    o.speech.model = "tts-test";
    o.speech.voice = "nova";
    o.speech.api_key = "sk-speech-secret";
  }
  // Returns a copy made under the lock, so the caller can inspect it while the server goes on
  // recording.
  std::vector<json> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string authorization() const {
    std::lock_guard lock(mutex_);
    return authorization_;
  }

 private:
  int status_;
  std::string type_, body_;
  mutable std::mutex mutex_;
  std::vector<json> requests_;
  std::string authorization_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(Speech, RemoteEnginePassesItsAudioOn) {
  // The explicit length keeps the two zero bytes: 6 bytes of prefix and 16 of text make 22.
  // Without it the string would end after four bytes.
  const std::string audio = std::string("ID3\x04\0\0fake mpeg frames", 22);
  FakeSpeechServer remote(200, "audio/mpeg", audio);
  TestBackend backend([&](Options& o) { remote.configure(o); });
  auto c = backend.client();

  json voices = body_json(c.Get("/voices"));
  EXPECT_EQ(voices[0], json({{"id", "remote:nova"}, {"name", "nova（tts-test）"}, {"engine", "remote"}}));
  EXPECT_EQ(voices[1]["engine"], "builtin");

  auto r = post_json(c, "/speech", {{"text", "你好呀"}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "audio/mpeg");
  EXPECT_EQ(r->body, audio);
  ASSERT_EQ(remote.requests().size(), 1u);
  // Comparing the whole object also catches any extra member sent to the service.
  EXPECT_EQ(remote.requests()[0], json({{"model", "tts-test"}, {"input", "你好呀"}, {"voice", "nova"}}));
  EXPECT_EQ(remote.authorization(), "Bearer sk-speech-secret");

  // Names the default voice explicitly, so it must find the entry made by the request without a
  // voice.
  auto again = post_json(c, "/speech", {{"text", "你好呀"}, {"voice", "remote:nova"}});
  EXPECT_EQ(again->body, audio);
  EXPECT_EQ(remote.requests().size(), 1u) << "served from the cache";

  // The same text in another voice must not return the cached MPEG audio, and the built-in engine
  // stays usable beside the remote one.
  auto builtin = post_json(c, "/speech", {{"text", "你好呀"}, {"voice", "builtin:cmn-soft"}});
  EXPECT_EQ(builtin->get_header_value("Content-Type"), "audio/wav");
}

TEST(Speech, FailingRemoteEngineIs502WithDetail) {
  struct Case {
    const char* name;
    int status;
    const char* type;
  };
  // The second case answers 200, so success cannot be judged by status alone; the content type
  // must be looked at too.
  const Case cases[] = {{"error status", 500, "application/json"}, {"no audio", 200, "text/html"}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeSpeechServer remote(k.status, k.type, R"({"error":{"message":"down"}})");
    TestBackend backend([&](Options& o) { remote.configure(o); });
    auto c = backend.client();
    auto r = post_json(c, "/speech", {{"text", "你好呀"}});
    ASSERT_EQ(r->status, 502);
    EXPECT_TRUE(body_json(r)["detail"].is_string());
    EXPECT_EQ(r->body.find("sk-speech-secret"), std::string::npos);
    // A failure is not cached: the next request asks again.
    post_json(c, "/speech", {{"text", "你好呀"}});
    // Two posts, two requests: this also rules out a silent retry within one post.
    EXPECT_EQ(remote.requests().size(), 2u);
  }
  // Nothing listening.
  TestBackend unreachable([](Options& o) {
    o.speech.base_url = "http://127.0.0.1:9/v1";
    o.speech.model = "tts-test";
  });
  auto c = unreachable.client();
  auto r = post_json(c, "/speech", {{"text", "你好呀"}});
  EXPECT_EQ(r->status, 502);
  EXPECT_TRUE(body_json(r)["detail"].is_string());
}

// Speech services that answer without end: an endless stream of audio, an answer declared larger
// than the cap, a steady trickle that never finishes within the deadline; and the same endless
// stream behind an error status. Each stops when the backend hangs up.
class EndlessSpeechServer {
 public:
  enum class Kind { endless, declared_too_large, trickle, endless_error };

  explicit EndlessSpeechServer(Kind kind) : kind_(kind) {
    server_.Post("/v1/audio/speech", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      if (kind_ == Kind::declared_too_large) {
        // set_content declares the full length, 512 KiB or twice the cap, before any of the body
        // is sent.
        res.set_content(std::string(kCap * 2, 'a'), "audio/mpeg");
        return;
      }
      if (kind_ == Kind::endless_error) res.status = 500;
      // A chunked answer declares no length, so the cap can only be enforced by counting bytes as
      // they arrive.
      res.set_chunked_content_provider("audio/mpeg", [this](size_t, httplib::DataSink& sink) {
        // A safety stop far beyond what any backend should read, so a faulty one ends too.
        const size_t limit = kind_ == Kind::trickle ? 100 : size_t{256} << 20;
        // Pieces are one byte for the trickle and 64 KiB otherwise, so the fifth large piece
        // passes the 256 KiB cap.
        const std::string piece(kind_ == Kind::trickle ? 1 : 64 << 10, 'a');
        for (size_t sent = 0; sent < limit && !stopping_; sent += piece.size()) {
          // A failed write means the backend has closed the connection, and returning false ends
          // the stream.
          if (!sink.write(piece.data(), piece.size())) return false;
          if (kind_ == Kind::trickle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EndlessSpeechServer() {
    // Set before stop, so a handler still streaming leaves its loop and does not hold up the join.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  // A deadline of one second (the trickle would take ten) and a cap of 256 KiB.
  static constexpr size_t kCap = 256 << 10;
  void configure(Options& o) const {
    o.speech.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
    o.speech.model = "tts-test";
    o.speech.timeout_seconds = 1;
    // The expected messages quote these settings: 262144 bytes appear as 256 KB and the deadline
    // as 1 second.
    o.speech.max_audio_bytes = kCap;
  }
  int requests() const { return requests_; }

 private:
  Kind kind_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// The expected detail separates the size limit from the deadline, so a case cannot pass for the
// wrong reason. In one second the trickle sends about ten bytes, nowhere near the cap.
TEST(Speech, RemoteAnswersAreCappedInSizeAndBoundedInTime) {
  using Kind = EndlessSpeechServer::Kind;
  struct Case {
    const char* name;
    Kind kind;
    const char* detail;
  };
  const Case cases[] = {
      {"an endless stream of audio", Kind::endless, "语音服务返回的内容超过了 256 KB"},
      {"a declared length over the cap", Kind::declared_too_large, "语音服务返回的内容超过了 256 KB"},
      {"an endless error body", Kind::endless_error, "语音服务返回的内容超过了 256 KB"},
      {"a trickle slower than the deadline", Kind::trickle, "语音服务没有在 1 秒内答完"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    EndlessSpeechServer remote(k.kind);
    TestBackend backend([&](Options& o) { remote.configure(o); });
    auto c = backend.client();
    auto r = post_json(c, "/speech", {{"text", "你好呀"}});
    // The client gives up after 20 seconds without data and then has no response; reading it
    // unchecked would be invalid.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502) << r->body.substr(0, 200);
    EXPECT_NE(body_json(r)["detail"].get<std::string>().find(k.detail), std::string::npos) << r->body;
    // An answer that was cut off must not be asked for again.
    EXPECT_EQ(remote.requests(), 1);
  }
}

}  // namespace
}  // namespace nuvolet::backend
