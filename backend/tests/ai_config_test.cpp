// The AI service page's backend: the saved configuration, the keys, the connection test, the
// model list and the detection of local services, over HTTP against stand-in services.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "ai/key_store.hpp"
#include "test_support.hpp"

namespace nuvolet::backend {
namespace {

using namespace testing;
using nlohmann::json;

// The tests look for parts of this key: its last four characters are what a hint may show, and the
// middle must not turn up in the answer of a connection test.
constexpr const char* kKey = "sk-test-0123456789-secretvalue-wxyz";

// A stand-in service on loopback (plain HTTP, or TLS with a certificate made for the test).
class StandIn {
 public:
  // The scheme only goes into url(); a TLS server has to be passed together with "https".
  explicit StandIn(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(), std::string scheme = "http")
      : server_(std::move(server)), scheme_(std::move(scheme)) {}
  ~StandIn() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  httplib::Server& server() { return *server_; }
  // Binding comes before the thread, so the port the system chose is known to url() as soon as
  // this returns. The wait makes sure the server is running before a test sends to it or the
  // destructor stops it.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Holds the real port only after start(); before that it is 0.
  std::string url(const std::string& path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::thread thread_;
  int port_ = 0;
};

// A completion stream saying `text`.
void stream_reply(httplib::Response& res, const std::string& text) {
  // Three server-sent events, each ended by a blank line: the text, an empty delta with the finish
  // reason, and the [DONE] mark. The extra braces around "delta" make "choices" an array of one
  // object.
  std::string body = "data: " + json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n" +
                     "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  res.set_content(body, "text/event-stream");
}

// A port nothing listens on: bound for a moment and closed again.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port asked for is 0 and the system picks a free one; getsockname() then reads
  // back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Stays -1 when binding or reading the address fails; the socket is closed either way.
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// The result is empty when no answer came at all, which is why tests check it before reading the
// status.
httplib::Result put_json(httplib::Client& c, const std::string& path, const json& body) {
  return c.Put(path.c_str(), body.dump(), "application/json");
}

// Walks one configuration through its life: the defaults of a new data folder, a full save of both
// services, a save of one member, and the removal of one key.
TEST(AiConfig, SavesAndAnswersWithoutTheKey) {
  TestBackend backend;
  auto c = backend.client();
  auto r = c.Get("/ai/config");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  json cfg = body_json(r);
  EXPECT_EQ(cfg["llm"]["provider"], "");
  EXPECT_EQ(cfg["llm"]["temperature"], 0.8);
  EXPECT_EQ(cfg["llm"]["max_tokens"], 512);
  EXPECT_EQ(cfg["llm"]["context_tokens"], 8192);
  EXPECT_EQ(cfg["llm"]["from_env"], false);
  EXPECT_EQ(cfg["llm"]["key_store"], "file");
  EXPECT_EQ(cfg["speech"]["provider"], "builtin");

  // The first address ends in a slash on purpose; it is expected back without it.
  r = put_json(c, "/ai/config",
               {{"llm", {{"provider", "deepseek"}, {"base_url", "https://api.deepseek.com/v1/"}, {"model", "deepseek-chat"},
                         {"api_key", kKey}, {"temperature", 1.2}, {"max_tokens", 1024}, {"context_tokens", 32768}}},
                {"speech", {{"provider", "openai"}, {"base_url", "https://api.openai.com/v1"}, {"model", "tts-1"},
                            {"voice", "nova"}, {"api_key", "speech-key-9876"}}}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Searches the whole answer and not one member, so the key would be found under whatever name it
  // came back.
  EXPECT_EQ(r->body.find(kKey), std::string::npos);
  cfg = body_json(r);
  EXPECT_EQ(cfg["llm"]["base_url"], "https://api.deepseek.com/v1");
  EXPECT_EQ(cfg["llm"]["has_key"], true);
  EXPECT_EQ(cfg["llm"]["key_hint"], "••••wxyz");
  EXPECT_EQ(cfg["llm"]["temperature"], 1.2);
  EXPECT_EQ(cfg["llm"]["context_tokens"], 32768);
  EXPECT_EQ(cfg["speech"]["voice"], "nova");
  // This key has 15 characters and shows three, where the 35 of kKey show four.
  EXPECT_EQ(cfg["speech"]["key_hint"], "••••876");  // a short key shows less of itself

  // Absent members keep their values, the key included; "" removes the key.
  r = put_json(c, "/ai/config", {{"llm", {{"model", "deepseek-reasoner"}}}});
  cfg = body_json(r);
  EXPECT_EQ(cfg["llm"]["model"], "deepseek-reasoner");
  EXPECT_EQ(cfg["llm"]["provider"], "deepseek");
  EXPECT_EQ(cfg["llm"]["has_key"], true);
  fs::path file = key_file(backend.server().workspace().data_dir());
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = put_json(c, "/ai/config", {{"llm", {{"api_key", ""}}}});
  cfg = body_json(r);
  EXPECT_EQ(cfg["llm"]["has_key"], false);
  EXPECT_EQ(cfg["llm"]["key_hint"], "");
  // Looks in the file itself, since has_key alone would not show that the key is gone from the
  // disk. The speech key, checked next, has to survive the removal of the other one.
  EXPECT_EQ(read_text(file).find(kKey), std::string::npos);
  EXPECT_EQ(body_json(c.Get("/ai/config"))["speech"]["has_key"], true);
}

// The bodies go to one backend in turn, so the check at the end covers them together: a single
// value let through for the provider or the temperature would show there.
TEST(AiConfig, RefusesBadValuesWithAChineseDetail) {
  struct Case {
    const char* name;
    json body;
  } cases[] = {
      {"not http(s)", {{"llm", {{"base_url", "ftp://example.com/v1"}}}}},
      {"no scheme", {{"llm", {{"base_url", "127.0.0.1:11434"}}}}},
      {"file url", {{"llm", {{"base_url", "file:///etc/passwd"}}}}},
      {"unknown provider", {{"llm", {{"provider", "nonesuch"}}}}},
      {"speech provider for llm", {{"llm", {{"provider", "builtin"}}}}},
      {"temperature above 2", {{"llm", {{"temperature", 2.5}}}}},
      {"temperature below 0", {{"llm", {{"temperature", -0.1}}}}},
      {"temperature as text", {{"llm", {{"temperature", "0.5"}}}}},
      {"max_tokens too small", {{"llm", {{"max_tokens", 8}}}}},
      {"max_tokens too large", {{"llm", {{"max_tokens", 100000}}}}},
      {"max_tokens fractional", {{"llm", {{"max_tokens", 100.5}}}}},
      {"context too small", {{"llm", {{"context_tokens", 512}}}}},
      {"context too large", {{"llm", {{"context_tokens", 2000000}}}}},
      {"model not text", {{"llm", {{"model", 7}}}}},
      {"key with a line break", {{"llm", {{"api_key", "sk-abc\r\nX-Injected: 1"}}}}},
      {"key not text", {{"llm", {{"api_key", true}}}}},
      {"service not an object", {{"speech", "openai"}}},
      {"neither service", {{"other", 1}}},
  };
  TestBackend backend;
  auto c = backend.client();
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = put_json(c, "/ai/config", k.body);
    ASSERT_TRUE(r);
    // A value of the wrong type gets the same status as one out of range.
    EXPECT_EQ(r->status, 422);
    std::string detail = body_json(r)["detail"];
    EXPECT_FALSE(detail.empty());
    // Looks for a byte that starts a three-byte character, as in 中, which is E4 B8 AD. Without
    // one, find_first_of() gives npos, which no size exceeds, and the check fails.
    EXPECT_GT(detail.size(), std::string(detail.c_str()).find_first_of("\xe0\xe4\xe5\xe6\xe7\xe8\xe9"));  // Chinese text
  }
  // Nothing of a refused body was saved.
  auto cfg = body_json(c.Get("/ai/config"));
  EXPECT_EQ(cfg["llm"]["provider"], "");
  EXPECT_EQ(cfg["llm"]["temperature"], 0.8);
}

// With the model service set through the options, a save for it is refused as a whole, while
// speech can still be saved and chat goes on using the service that was set.
TEST(AiConfig, TheEnvironmentWinsAndIsReadOnly) {
  FakeModel model({"来自环境的回答"});
  TestBackend backend([&](Options& o) { model.configure(o, kKey); });
  auto c = backend.client();
  json cfg = body_json(c.Get("/ai/config"));
  EXPECT_EQ(cfg["llm"]["from_env"], true);
  EXPECT_EQ(cfg["llm"]["base_url"], model.base_url());
  // The hint is given for a key from the environment too, and again shows only its last four
  // characters.
  EXPECT_EQ(cfg["llm"]["key_hint"], "••••wxyz");
  EXPECT_EQ(cfg["speech"]["from_env"], false);
  auto r = put_json(c, "/ai/config", {{"llm", {{"model", "other"}}}});
  // 409 and not 422: the value itself is acceptable, but this service cannot be changed here. The
  // detail has to name the variables' prefix, so that the user learns where the setting comes
  // from.
  EXPECT_EQ(r->status, 409);
  EXPECT_NE(body_json(r)["detail"].get<std::string>().find("NUVOLET_LLM_"), std::string::npos);
  // The other service stays the user's to set.
  r = put_json(c, "/ai/config", {{"speech", {{"provider", "builtin"}}}});
  EXPECT_EQ(r->status, 200);
  auto reply = post_json(c, "/chat", chat_body("你好"));
  EXPECT_EQ(body_json(reply)["content"], "来自环境的回答");
}

// One backend runs throughout, so the replies show that a save takes effect without a restart.
// Each fake model says a different sentence, which tells who answered.
TEST(AiConfig, ASavedChangeAnswersTheNextMessage) {
  FakeModel first({"第一个模型在说话"});
  FakeModel second({"第二个模型在说话"});
  TestBackend backend;
  auto c = backend.client();
  auto offline = body_json(post_json(c, "/chat", chat_body("你好")))["content"].get<std::string>();
  // A null request means the first model was not asked while nothing was configured.
  EXPECT_EQ(first.last_request(), json());

  ASSERT_EQ(put_json(c, "/ai/config", {{"llm", {{"provider", "custom"}, {"base_url", first.base_url()},
                                                 {"model", "m1"}, {"api_key", kKey}, {"temperature", 0.3}}}})->status, 200);
  EXPECT_EQ(body_json(post_json(c, "/chat", chat_body("你好")))["content"], "第一个模型在说话");
  EXPECT_EQ(first.authorization(), std::string("Bearer ") + kKey);
  EXPECT_EQ(first.last_request()["model"], "m1");
  EXPECT_EQ(first.last_request()["temperature"], 0.3);

  // The key is emptied along with the change of address. Were the old one kept, it would go to the
  // second service, which the empty authorization below rules out.
  ASSERT_EQ(put_json(c, "/ai/config", {{"llm", {{"base_url", second.base_url()}, {"model", "m2"}, {"api_key", ""}}}})->status, 200);
  EXPECT_EQ(body_json(post_json(c, "/chat", chat_body("还在吗")))["content"], "第二个模型在说话");
  EXPECT_EQ(second.authorization(), "");
  EXPECT_EQ(second.last_request()["model"], "m2");
}

// The key has to move with the data folder, keep its narrow permissions and still be usable
// afterwards.
TEST(AiConfig, FileKeysFollowADataFolderMove) {
  FakeModel model({"好的"});
  TestBackend backend;
  auto c = backend.client();
  ASSERT_EQ(put_json(c, "/ai/config", {{"llm", {{"provider", "custom"}, {"base_url", model.base_url()},
                                                 {"model", "m"}, {"api_key", kKey}}}})->status, 200);
  fs::path target = backend.dir() / "moved";
  auto r = post_json(c, "/data-dir", {{"data_dir", target.string()}, {"migrate_existing", true}});
  ASSERT_EQ(r->status, 200) << r->body;
  struct stat st {};
  ASSERT_EQ(stat(key_file(target).c_str(), &st), 0);
  // Checked at the new place as well, because a file written anew could have got wider permissions
  // than the old one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(body_json(c.Get("/ai/config"))["llm"]["has_key"], true);
  // has_key only says that a key is there; a message to the model shows that it is the right one.
  post_json(c, "/chat", chat_body("你好"));
  EXPECT_EQ(model.authorization(), std::string("Bearer ") + kKey);
}

TEST(KeyStore, UsesTheFileWithoutASessionBus) {
  // Has to come before the KeyStore is made: the store is asked to use the secret service, finds
  // no session bus and falls back to the file.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  TempDir dir;
  KeyStore keys(true);
  EXPECT_EQ(keys.place(), KeyPlace::file);
  EXPECT_EQ(keys.put(dir.path(), "ref", AiService::llm, kKey), KeyPlace::file);
  auto got = keys.get(dir.path(), "ref", AiService::llm);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, kKey);
  EXPECT_EQ(got->place, KeyPlace::file);
  // The same folder and reference under the other service finds nothing, so the two keys do not
  // answer for each other.
  EXPECT_FALSE(keys.get(dir.path(), "ref", AiService::speech));
  keys.remove(dir.path(), "ref", AiService::llm);
  EXPECT_FALSE(keys.get(dir.path(), "ref", AiService::llm));
}

// Runs only on the private session bus with an unlocked keyring that the test command starts
// (with_private_keyring.sh), never against the keyring of whoever runs the tests.
bool private_keyring() { return std::getenv("NUVOLET_TEST_PRIVATE_KEYRING") != nullptr; }

// The counterpart of the file tests: with the secret service in use, the key still reaches the
// model, but no key file appears in the data folder.
TEST(SecretService, KeepsTheKeyOutOfTheDataFolder) {
  // Skipped and not failed, so a plain run of the tests passes on a machine without the private
  // keyring.
  if (!private_keyring()) GTEST_SKIP() << "needs the private keyring of with_private_keyring.sh";
  FakeModel model({"钥匙在密钥环里"});
  TestBackend backend([](Options& o) { o.secret_service = true; });
  auto c = backend.client();
  auto r = put_json(c, "/ai/config", {{"llm", {{"provider", "custom"}, {"base_url", model.base_url()},
                                                {"model", "m"}, {"api_key", kKey}}}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body_json(r)["llm"]["key_store"], "secret-service");
  EXPECT_EQ(body_json(r)["llm"]["key_hint"], "••••wxyz");
  // The file must not exist at all; an empty one would fail here too.
  EXPECT_FALSE(fs::exists(key_file(backend.server().workspace().data_dir())));
  EXPECT_EQ(body_json(post_json(c, "/chat", chat_body("你好")))["content"], "钥匙在密钥环里");
  EXPECT_EQ(model.authorization(), std::string("Bearer ") + kKey);

  // Another data folder has keys of its own.
  KeyStore keys(true);
  EXPECT_EQ(keys.place(), KeyPlace::secret_service);
  EXPECT_FALSE(keys.get(backend.dir().path(), "another-folder", AiService::llm));
  // Removing the key also takes what this test stored out of the keyring.
  r = put_json(c, "/ai/config", {{"llm", {{"api_key", ""}}}});
  EXPECT_EQ(body_json(r)["llm"]["has_key"], false);
}

// The connection test's causes, each against a stand-in that answers as such services do.
TEST(ConnectionTest, NamesTheCause) {
  StandIn svc;
  auto& s = svc.server();
  // The returned handler holds copies of the code, body and type, because it runs later on the
  // server's side, when the arguments of this call are gone.
  auto status = [](int code, std::string body, std::string type = "application/json") {
    return [code, body, type](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_content(body, type);
    };
  };
  s.Post("/ok/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) { stream_reply(res, "你好呀！"); });
  s.Post("/s401/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 401;  // quotes the key it was given, as some services do
    res.set_content(json{{"error", {{"message", "Incorrect API key provided: " + req.get_header_value("Authorization")}}}}.dump(),
                    "application/json");
  });
  s.Post("/s403/v1/chat/completions", status(403, R"({"error":{"message":"forbidden"}})"));
  s.Post("/s404/v1/chat/completions", status(404, R"({"error":{"message":"no such route"}})"));
  // Answers 400 and yet is expected as "not_found": the cause has to be read from the body, as the
  // status alone would not tell it.
  s.Post("/nomodel/v1/chat/completions",
         status(400, R"({"error":{"message":"The model `gpt-9` does not exist","code":"model_not_found"}})"));
  s.Post("/s429/v1/chat/completions", status(429, R"({"error":{"message":"Insufficient balance"}})"));
  s.Post("/s500/v1/chat/completions", status(500, R"({"error":{"message":"upstream exploded"}})"));
  // The status is 200, so only the body and its type show that this is a web page and no model
  // service.
  s.Post("/html/v1/chat/completions", status(200, "<html><body>Welcome to nginx!</body></html>", "text/html"));
  // Sleeps 2.5 seconds against the one second allowed below. The reply after it is a good one, so
  // the time limit is all that can make this case fail.
  s.Post("/slow/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    stream_reply(res, "太迟了");
  });
  // Ollama's shape: nothing at the root, the OpenAI-compatible routes under /v1.
  s.Post("/ollama/chat/completions", status(404, "404 page not found", "text/plain"));
  // Answers only with /v1 in the path, so the case that leaves it out should fail and come back
  // with this address as a suggestion.
  s.Post("/ollama/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) { stream_reply(res, "在的"); });
  svc.start();

  // A TLS service whose certificate no authority signed.
  TempDir certs;
  // Needs the openssl command on the machine. -nodes leaves the private key without a passphrase,
  // so the server can load it unattended.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                    (certs / "key.pem").string() + " -out " + (certs / "cert.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto tls_server = std::make_unique<httplib::SSLServer>((certs / "cert.pem").c_str(), (certs / "key.pem").c_str());
  tls_server->Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) { stream_reply(res, "hi"); });
  // Declared after `certs`, so the server is stopped before the folder with its certificate is
  // removed.
  StandIn tls(std::move(tls_server), "https");
  tls.start();

  // One row for each cause. The row for a plain 404 expects no suggestion, unlike the last one,
  // where adding /v1 leads to a working route.
  struct Case {
    const char* name;
    std::string base_url;
    std::string kind;  // "" for success
    std::string detail_has;
    std::optional<std::string> suggested;
  } cases[] = {
      {"answers", svc.url("/ok/v1"), "", "", std::nullopt},
      {"401", svc.url("/s401/v1"), "auth", "401", std::nullopt},
      {"403", svc.url("/s403/v1"), "auth", "403", std::nullopt},
      {"404", svc.url("/s404/v1"), "not_found", "404", std::nullopt},
      {"model not found body", svc.url("/nomodel/v1"), "not_found", "gpt-9", std::nullopt},
      {"429", svc.url("/s429/v1"), "rate_limited", "Insufficient balance", std::nullopt},
      {"5xx with its message", svc.url("/s500/v1"), "server", "upstream exploded", std::nullopt},
      {"html body", svc.url("/html/v1"), "bad_response", "OpenAI", std::nullopt},
      {"refused port", "http://127.0.0.1:" + std::to_string(free_port()) + "/v1", "unreachable", "", std::nullopt},
      {"timeout", svc.url("/slow/v1"), "timeout", "", std::nullopt},
      {"self-signed certificate", tls.url("/v1"), "certificate", "证书", std::nullopt},
      {"missing /v1", svc.url("/ollama"), "not_found", "", svc.url("/ollama/v1")},
  };
  TestBackend backend([](Options& o) { o.ai_test_seconds = 1; });
  auto c = backend.client();
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = post_json(c, "/ai/test", {{"service", "llm"}, {"config", {{"base_url", k.base_url}, {"model", "m"}, {"api_key", kKey}}}});
    ASSERT_TRUE(r);
    // A failed connection is still a 200 here: the test itself was carried out, and its result is
    // in "ok" and "kind".
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body.find(kKey), std::string::npos);
    EXPECT_EQ(r->body.find("0123456789-secretvalue"), std::string::npos);
    json a = body_json(r);
    EXPECT_EQ(a["ok"], k.kind.empty()) << r->body;
    if (k.kind.empty()) {
      EXPECT_FALSE(a.contains("kind"));
      EXPECT_EQ(a["sample"], "你好呀！");
      EXPECT_GE(a["latency_ms"].get<int>(), 0);
    } else {
      EXPECT_EQ(a["kind"], k.kind) << a["detail"];
      // An empty detail_has is found at position 0 of whatever text there is, so those rows check
      // the kind and leave the wording open.
      EXPECT_NE(a["detail"].get<std::string>().find(k.detail_has), std::string::npos) << a["detail"];
    }
    // Reading a missing member of a non-const json object gives null, so an absent suggestion and
    // a null one both pass.
    EXPECT_EQ(a["suggested_base_url"], k.suggested ? json(*k.suggested) : json(nullptr));
  }
  // Nothing of a test is saved.
  EXPECT_EQ(body_json(c.Get("/ai/config"))["llm"]["provider"], "");
  // An unknown service or a value out of range is a bad request and gets 422, unlike a service
  // that fails the test.
  auto r = post_json(c, "/ai/test", {{"service", "video"}});
  EXPECT_EQ(r->status, 422);
  r = post_json(c, "/ai/test", {{"service", "llm"}, {"config", {{"temperature", 9}}}});
  EXPECT_EQ(r->status, 422);
}

// Covers a service that returns audio, one that returns something else with status 200, and the
// built-in voice.
TEST(ConnectionTest, SpeechPlaysASample) {
  StandIn svc;
  // Written by the handler while the request is served and read after its answer has arrived.
  std::string voice_asked;
  svc.server().Post("/v1/audio/speech", [&](const httplib::Request& req, httplib::Response& res) {
    voice_asked = json::parse(req.body)["voice"];
    // The length is given because the data holds zero bytes; without it the string would end at
    // the first of them, after four bytes.
    res.set_content(std::string("ID3\x03\0\0", 6), "audio/mpeg");
  });
  svc.server().Post("/bad/v1/audio/speech", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  svc.start();
  TestBackend backend;
  auto c = backend.client();
  auto a = body_json(post_json(c, "/ai/test", {{"service", "speech"}, {"config", {{"provider", "custom"}, {"base_url", svc.url("/v1")},
                                                                                  {"model", "tts"}, {"voice", "nova"}}}}));
  EXPECT_EQ(a["ok"], true) << a;
  // The six bytes in base64: "ID3" gives SUQz, and 03 00 00 gives AwAA. The zero bytes at the end
  // must come through.
  EXPECT_EQ(a["sample"], "data:audio/mpeg;base64,SUQzAwAA");
  EXPECT_EQ(voice_asked, "nova");
  a = body_json(post_json(c, "/ai/test", {{"service", "speech"}, {"config", {{"provider", "custom"}, {"base_url", svc.url("/bad/v1")},
                                                                             {"model", "tts"}}}}));
  EXPECT_EQ(a["ok"], false);
  // The answer is well-formed JSON with status 200, so it is the content type or the bytes that
  // must give it away as no audio.
  EXPECT_EQ(a["kind"], "bad_response");
  // The built-in voice needs no service.
  a = body_json(post_json(c, "/ai/test", {{"service", "speech"}, {"config", {{"provider", "builtin"}}}}));
  EXPECT_EQ(a["ok"], true) << a;
  // UklGR is how base64 text of a file starting with "RIFF" begins: four characters for "RIF" and
  // a fifth for the first six bits of the last F. rfind() from position 0 tests for a prefix.
  EXPECT_EQ(a["sample"].get<std::string>().rfind("data:audio/wav;base64,UklGR", 0), 0u);
}

// Model lists come as "data" with ids or as "models" with names; both have to end up as a plain
// array of strings in the order the service gave.
TEST(ModelList, ReadsEveryShape) {
  StandIn svc;
  auto& s = svc.server();
  auto body = [](std::string text, int code = 200, std::string type = "application/json") {
    return [=](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_content(text, type);
    };
  };
  s.Get("/openai/v1/models", body(R"({"object":"list","data":[{"id":"gpt-4o-mini","object":"model"},{"id":"gpt-4o"}]})"));
  // The second entry has only a name, so the reading cannot rely on "model" being there.
  s.Get("/ollama/v1/models", body(R"({"models":[{"name":"qwen2.5:7b","model":"qwen2.5:7b"},{"name":"llama3"}]})"));
  s.Get("/html/v1/models", body("<html>hello</html>", 200, "text/html"));
  s.Get("/auth/v1/models", body(R"({"error":{"message":"bad key"}})", 401));
  svc.start();
  struct Case {
    const char* name;
    std::string path;
    int status;
    // An array of names when the status is 200, otherwise the text expected in "kind".
    json expected;  // the models, or the kind
  } cases[] = {
      {"OpenAI shape", "/openai/v1", 200, {"gpt-4o-mini", "gpt-4o"}},
      {"Ollama shape", "/ollama/v1", 200, {"qwen2.5:7b", "llama3"}},
      {"html", "/html/v1", 502, "bad_response"},
      {"key refused", "/auth/v1", 502, "auth"},
  };
  TestBackend backend;
  auto c = backend.client();
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Only the address is given: a list of models can be asked for before a model is chosen.
    auto r = post_json(c, "/ai/models", {{"config", {{"base_url", svc.url(k.path)}}}});
    ASSERT_TRUE(r);
    // A failure here is a 502 with a kind, whereas the connection test reports its failures with a
    // 200.
    EXPECT_EQ(r->status, k.status);
    json a = body_json(r);
    if (k.status == 200) EXPECT_EQ(a["models"], k.expected);
    else {
      EXPECT_EQ(a["kind"], k.expected);
      EXPECT_FALSE(a["detail"].get<std::string>().empty());
    }
  }
  // The saved service's list.
  put_json(c, "/ai/config", {{"llm", {{"provider", "custom"}, {"base_url", svc.url("/ollama/v1")}, {"model", "llama3"}}}});
  auto r = c.Get("/ai/models");
  EXPECT_EQ(body_json(r)["models"], json({"qwen2.5:7b", "llama3"}));
}

// First two local services that answer in different ways, then a port where nothing listens.
TEST(Detect, OffersLocalServicesThatAnswer) {
  StandIn ollama, lmstudio;
  // An older Ollama: only its own list.
  ollama.server().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[{"name":"qwen2.5:7b"}]})", "application/json");
  });
  lmstudio.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"id":"qwen2.5-7b-instruct"}]})", "application/json");
  });
  // Both start before the backend is made, because url() has no port to give until then.
  ollama.start();
  lmstudio.start();
  {
    TestBackend backend([&](Options& o) {
      o.detect_hosts = {{"ollama", ollama.url()}, {"lmstudio", lmstudio.url()}};
    });
    auto r = backend.client().Get("/ai/detect");
    ASSERT_EQ(r->status, 200);
    // Compares the whole answer, so an additional member or another order of the services would
    // fail. The order expected is that of detect_hosts.
    EXPECT_EQ(body_json(r), json::parse(R"([{"provider":"ollama","base_url":")" + ollama.url("/v1") +
                                        R"(","models":["qwen2.5:7b"]},{"provider":"lmstudio","base_url":")" +
                                        lmstudio.url("/v1") + R"(","models":["qwen2.5-7b-instruct"]}])"));
  }
  TestBackend none([&](Options& o) {
    std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
    // Services that refuse the connection are left out without an error, which leaves an empty
    // array and not null.
    o.detect_hosts = {{"ollama", closed}, {"lmstudio", closed}};
  });
  EXPECT_EQ(body_json(none.client().Get("/ai/detect")), json::array());
}

}  // namespace
}  // namespace nuvolet::backend
