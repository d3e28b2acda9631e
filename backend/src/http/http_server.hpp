// The HTTP face of the backend: routes, loopback, origin and secret checks, CORS, JSON error answers.
#pragma once
#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ai/ai_config.hpp"
#include "ai/key_store.hpp"
#include "models/catalog.hpp"
#include "conversation/chat_service.hpp"
#include "base/clock.hpp"
#include "store/data_dir.hpp"
#include "models/model_files.hpp"
#include "options.hpp"
#include "models/previews.hpp"
#include "conversation/proactive.hpp"
#include "voice/speech_service.hpp"
#include "store/workspace.hpp"

namespace nuvolet::backend {

inline constexpr size_t kMaxBodyBytes = 1 << 20;

// The HTTP server with a listening queue long enough for bursts of new connections (the
// library's own queue holds five, so a burst of streams would wait for SYN retransmissions).
class ListeningServer : public httplib::Server {
 public:
  void widen_listen_queue(int backlog);
};

struct ServerSeams {
  Clock clock = system_clock();
  MigrationHook migration_hook;
  // Called during a model import, after the source is opened (an archive unpacked): "opened".
  std::function<void(std::string_view step)> import_hook;
  PreviewRenderer preview_renderer = Previews::builtin_renderer();
};

class BackendServer {
 public:
  explicit BackendServer(Options options, ServerSeams seams = {});
  ~BackendServer();

  // Binds the listening socket (port 0: any free port) and returns the port; throws on failure.
  int bind();
  // Serves until stop(); requests in progress are finished first.
  void run();
  void stop();
  bool running() const { return server_.is_running(); }
  int port() const { return port_; }
  Workspace& workspace() { return *workspace_; }

 private:
  void routes();
  bool host_allowed(const httplib::Request& req) const;
  bool origin_allowed(const std::string& origin) const;
  // Whether the request carries the secret (GET /health needs none).
  bool authorized(const httplib::Request& req) const;

  // Copies a model's files into the data directory and records it; the caller holds the store
  // (Workspace::with_store) and then install_mutex_, in that order.
  ImportedModel add_model_copy(Store& store, const std::filesystem::path& data_dir, const ModelManifest& manifest,
                               const std::string& name, const std::string& source,
                               const std::function<std::string(int64_t)>& folder_for_id);
  void install_catalog_model(const httplib::Request& req, httplib::Response& res);
  // model_routes.cpp: the answers of the imported-model routes.
  nlohmann::json import_model(const std::string& body);
  nlohmann::json rename_imported_model(const std::string& id, const std::string& body);
  nlohmann::json delete_imported_model(const std::string& id);
  void serve_model_file(const httplib::Request& req, httplib::Response& res);
  void serve_preview(const httplib::Request& req, httplib::Response& res, bool builtin);

  Options options_;
  ServerSeams seams_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<KeyStore> keys_;
  std::unique_ptr<AiConfig> ai_config_;  // what the chat and the voice ask at each use
  Catalog catalog_;
  std::unique_ptr<ChatService> chat_;
  std::unique_ptr<Proactive> proactive_;
  std::unique_ptr<SpeechService> speech_;
  std::thread speech_warm_up_;  // started by run(), so the first spoken sentence need not wait
  Previews previews_;
  std::mutex install_mutex_;
  ListeningServer server_;
  int port_ = 0;
};

}  // namespace nuvolet::backend
