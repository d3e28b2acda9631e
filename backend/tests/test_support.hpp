// Shared fixtures of the backend tests: temporary folders, fixture models, an in-process server
// on a free loopback port, and a reader of the chat stream as the document's client reads it.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "http/http_server.hpp"

namespace nuvolet::backend::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("nuvolet-backend-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The secret every test backend asks of its requests; clients made here carry it.
inline constexpr const char* kTestToken = "test-secret-0123456789abcdef";
inline void authorize(httplib::Client& c) { c.set_bearer_token_auth(kTestToken); }

// A small model folder: model3.json naming a moc3 (format version byte `version`), a texture and
// a motion.
inline fs::path make_model(const fs::path& folder, const std::string& name, int version = 3) {
  write_file(folder / (name + ".moc3"), std::string("MOC3") + static_cast<char>(version) + std::string(59, '\0'));
  write_file(folder / (name + ".2048/texture_00.png"), "\x89PNG fake texture");
  write_file(folder / "motions/idle.motion3.json", R"({"Version":3})");
  std::string model = R"({"Version":3,"FileReferences":{"Moc":")" + name + R"(.moc3","Textures":[")" + name +
                      R"(.2048/texture_00.png"],"Motions":{"Idle":[{"File":"motions/idle.motion3.json"}]}}})";
  write_file(folder / (name + ".model3.json"), model);
  return folder / (name + ".model3.json");
}

// A backend on a free loopback port, serving until the fixture ends.
class TestBackend {
 public:
  explicit TestBackend(const std::function<void(Options&)>& configure = {}, ServerSeams seams = {}) {
    options_.port = 0;
    options_.home = dir_ / "home";
    options_.catalog_dir = dir_ / "catalog";
    options_.chat.pace_ms = 0;
    options_.threads = 16;
    options_.allowed_origins = {"nuvolet://localhost"};
    options_.token = kTestToken;
    options_.secret_service = false;  // never the desktop's keyring of whoever runs the tests
    if (configure) configure(options_);
    server_ = std::make_unique<BackendServer>(options_, std::move(seams));
    port_ = server_->bind();
    thread_ = std::thread([this] { server_->run(); });
    while (!server_->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestBackend() {
    server_->stop();
    thread_.join();
  }
  // A client that carries the secret.
  httplib::Client client() const {
    httplib::Client c = anonymous_client();
    authorize(c);
    return c;
  }
  // A client without the secret.
  httplib::Client anonymous_client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20);
    return c;
  }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  const Options& options() const { return options_; }
  BackendServer& server() { return *server_; }

 private:
  TempDir dir_;
  Options options_;
  std::unique_ptr<BackendServer> server_;
  std::thread thread_;
  int port_ = 0;
};

inline nlohmann::json body_json(const httplib::Result& r) { return nlohmann::json::parse(r->body); }

inline httplib::Result post_json(httplib::Client& c, const std::string& path, const nlohmann::json& body) {
  return c.Post(path.c_str(), body.dump(), "application/json");
}

// What the document's stream reader makes of a response: phases, the delta pieces and the
// line breaks between them.
struct StreamReading {
  std::vector<std::string> phases;  // data of "state" and "phase" events, in order
  std::vector<std::string> deltas;
  std::vector<std::string> events;  // every block's event name, in order
  std::vector<std::pair<std::string, std::string>> blocks;  // every block's event and data, in order
  std::string reply;                // the deltas with the line breaks' line feeds
  std::string reply_without_breaks; // what a reader that knows no line-break event makes of it
};

inline StreamReading read_stream(const std::string& body) {
  StreamReading out;
  std::string event;
  auto process = [&](const std::string& block) {
    std::string data;
    size_t start = 0;
    while (start <= block.size()) {
      size_t nl = block.find('\n', start);
      if (nl == std::string::npos) nl = block.size();
      std::string line = block.substr(start, nl - start);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      if (line.rfind("event:", 0) == 0) {
        event = line.substr(6);
        event.erase(0, event.find_first_not_of(" \t"));
      } else if (line.rfind("data:", 0) == 0) {
        std::string d = line.substr(5);
        size_t first = d.find_first_not_of(" \t");
        data += first == std::string::npos ? "" : d.substr(first);
      }
      start = nl + 1;
    }
    out.events.push_back(event);
    out.blocks.emplace_back(event, data);
    if (event == "state" || event == "phase") out.phases.push_back(data);
    if (event == "assistant_delta") {
      out.deltas.push_back(data);
      out.reply += data;
      out.reply_without_breaks += data;
    }
    if (event == "assistant_line_break") out.reply += std::string(std::stoul(data), '\n');
  };
  size_t start = 0;
  for (size_t sep; (sep = body.find("\n\n", start)) != std::string::npos; start = sep + 2)
    process(body.substr(start, sep - start));
  if (body.find_first_not_of(" \n\r\t", start) != std::string::npos) process(body.substr(start));
  return out;
}

inline nlohmann::json chat_body(const std::string& message, nlohmann::json context = nlohmann::json::array()) {
  return {{"message", message}, {"context", context}};
}

// The profile member of a chat request, as the window sends it.
inline nlohmann::json profile(const std::string& name, const std::string& address, const std::string& mode = "daily",
                              std::vector<std::string> tags = {"温柔"}, const std::string& proactive = "greet") {
  return {{"companion_id", nullptr}, {"name", name},         {"user_display_name", address},
          {"personality_tags", tags}, {"interaction_mode", mode}, {"proactive_mode", proactive}};
}

// A memory of the window: {"id", "content", "scope"}.
inline nlohmann::json memory_item(const std::string& id, const std::string& content,
                                  const std::string& scope = "long_term") {
  return {{"id", id}, {"content", content}, {"scope", scope}};
}

// The window's memory summary message: the settings' three lines, then the facts.
inline nlohmann::json memory_context(const std::string& address, const std::string& mode_label,
                                     const std::vector<std::string>& facts = {}) {
  std::string content = "以下是你已经记住的陪伴信息，请自然地在回答里参考，不要生硬复述：\n- 用户希望被称呼为" + address +
                        "\n- 当前陪伴模式是" + mode_label + "\n- 当前主动模式是偶尔打招呼";
  for (auto& f : facts) content += "\n- " + f;
  return {{"role", "assistant"}, {"content", content}, {"kind", "memory"}};
}

// A chat-completions endpoint on loopback that streams the given text chunks and records every
// request it receives.
class FakeModel {
 public:
  enum class Ending { Complete, BreakOff, Malformed, FailStatus };

  explicit FakeModel(std::vector<std::string> chunks, Ending ending = Ending::Complete)
      : chunks_(std::move(chunks)), ending_(ending) {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        authorization_ = req.get_header_value("Authorization");
        requests_.push_back(nlohmann::json::parse(req.body));
      }
      if (ending_ == Ending::FailStatus) {
        res.status = 503;
        res.set_content(R"({"error":{"message":"overloaded"}})", "application/json");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        auto write = [&](const std::string& text) { sink.write(text.data(), text.size()); };
        for (auto& c : chunks_)
          write("data: " + nlohmann::json{{"choices", {{{"delta", {{"content", c}}}}}}}.dump() + "\n\n");
        if (ending_ == Ending::Malformed) write("data: {not json\n\n");
        if (ending_ == Ending::Complete)
          write("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
        sink.done();  // BreakOff: the connection ends without a finished reply
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeModel() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // The body of the last request.
  nlohmann::json last_request() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? nlohmann::json() : requests_.back();
  }
  // The system instructions of the last request.
  std::string last_instructions() const {
    auto r = last_request();
    return r.is_null() ? "" : r["messages"][0]["content"].get<std::string>();
  }
  std::string authorization() const {
    std::lock_guard lock(mutex_);
    return authorization_;
  }
  // Points a backend's options at this endpoint.
  void configure(Options& o, const std::string& api_key = "") const {
    o.chat.llm.base_url = base_url();
    o.chat.llm.model = "test-model";
    o.chat.llm.api_key = api_key;
  }

 private:
  std::vector<std::string> chunks_;
  Ending ending_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> requests_;
  std::string authorization_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// A chat-completions endpoint on loopback that answers every request with one scripted reply:
// a status, a content type and the body's bytes in writes, each after a pause. It replays what
// real services send, odd shapes and failures included.
class ScriptedModel {
 public:
  struct Write {
    int pause_ms = 0;
    std::string bytes;
  };
  struct Reply {
    int status = 200;
    std::string content_type = "text/event-stream";
    std::vector<Write> writes;
  };

  explicit ScriptedModel(Reply reply) : reply_(std::move(reply)) {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(nlohmann::json::parse(req.body, nullptr, false));
      }
      res.status = reply_.status;
      res.set_chunked_content_provider(reply_.content_type, [this](size_t, httplib::DataSink& sink) {
        for (auto& w : reply_.writes) {
          if (w.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(w.pause_ms));
          if (!sink.write(w.bytes.data(), w.bytes.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedModel() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  nlohmann::json last_request() const {
    std::lock_guard lock(mutex_);
    return requests_.empty() ? nlohmann::json() : requests_.back();
  }
  void configure(Options& o, const std::string& api_key = "") const {
    o.chat.llm.base_url = base_url();
    o.chat.llm.model = "test-model";
    o.chat.llm.api_key = api_key;
  }

 private:
  Reply reply_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> requests_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// "data: {chunk}\n\n" of a chunk whose delta holds `member` (content, reasoning_content, …).
inline std::string delta_event(const std::string& text, const std::string& member = "content") {
  return "data: " + nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{member, text}}}}}}}.dump(-1, ' ', false) + "\n\n";
}
inline const std::string kStopEvent = "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
inline const std::string kDoneEvent = "data: [DONE]\n\n";

}  // namespace nuvolet::backend::testing
