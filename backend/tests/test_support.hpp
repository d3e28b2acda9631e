// Shared fixtures of the backend tests: temporary folders, fixture models, an in-process server
// on a free loopback port, and a reader of the chat stream as the document's client reads it.
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "http_server.hpp"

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
  httplib::Client client() const {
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

// What the document's stream reader makes of a response: phases and the delta pieces.
struct StreamReading {
  std::vector<std::string> phases;  // data of "state" and "phase" events, in order
  std::vector<std::string> deltas;
  std::string reply;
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
    if (event == "state" || event == "phase") out.phases.push_back(data);
    if (event == "assistant_delta") {
      out.deltas.push_back(data);
      out.reply += data;
    }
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

inline nlohmann::json memory_context(const std::string& address, const std::string& mode_label,
                                     const std::vector<std::string>& facts = {}) {
  std::string content = "以下是你已经记住的陪伴信息，请自然地在回答里参考，不要生硬复述：\n- 用户希望被称呼为" + address +
                        "\n- 当前陪伴模式是" + mode_label + "\n- 当前主动模式是偶尔打招呼";
  for (auto& f : facts) content += "\n- " + f;
  return {{"role", "assistant"}, {"content", content}};
}

}  // namespace nuvolet::backend::testing
