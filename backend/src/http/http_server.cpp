/*
 * Runs the backend's HTTP service: it prepares the data directory, builds the services on top of
 * it, registers the routes and serves them until stopped. The calls go constructor, bind(), run(),
 * with stop() ending run(). A request first passes the pre-routing checks on host, origin and
 * secret, then its handler parses the input, works through the workspace's store or a service, and
 * answers in JSON, a file or an event stream. Handlers throw ApiError for bad input and leave the
 * answer to guarded. Model files are copied to a staging folder before they are put in place.
 */
#include "http/http_server.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

#include "http/ai_routes.hpp"
#include "http/http_answers.hpp"
#include "models/model_files.hpp"
#include "models/model_import.hpp"
#include "nuvolet/common/backend_token.hpp"
#include "nuvolet/common/health_proof.hpp"
#include "nuvolet/common/data_folder.hpp"
#include "nuvolet/common/loopback.hpp"
#include "http/speech_routes.hpp"
#include "conversation/sse.hpp"
#include "base/utf8.hpp"
#include "http/validation.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Starts from json::array() so that an empty vector is sent as [] and not as null.
template <typename T>
json json_list(const std::vector<T>& items) {
  json list = json::array();
  for (auto& item : items) list.push_back(to_json(item));
  return list;
}

// Reduces a Host value to a lower-case name without its port, so names can be compared directly:
// "LocalHost:8080" gives "localhost" and "[::1]:8080" gives "[::1]". The bracket case comes first
// because an IPv6 address contains colons itself. A value with an unclosed bracket is kept whole.
std::string host_name(const std::string& host_header) {
  std::string h = host_header;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    h = close == std::string::npos ? h : h.substr(0, close + 1);
  } else if (auto colon = h.find(':'); colon != std::string::npos) {
    h = h.substr(0, colon);
  }
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// Looks for an escaped slash, backslash or zero byte. It needs the raw request target, because the
// path the router matches is already decoded and no longer shows the escapes. Lower-casing first
// makes %2F and %2f the same.
bool has_encoded_separator(const std::string& target) {
  std::string lower = target;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos ||
         lower.find("%00") != std::string::npos;
}

// Binary mode keeps pictures and model data byte for byte. A file that cannot be opened gives an
// empty string, not an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

void ListeningServer::widen_listen_queue(int backlog) {
  socket_t fd = svr_sock_;
  if (fd != INVALID_SOCKET) ::listen(fd, backlog);  // on a listening socket this only resizes the queue
}

// The order of the steps matters. The token is checked before anything on disk is touched, and the
// data directory is created and claimed before leftovers of earlier imports are removed and the
// workspace opens it. AiConfig is built from the workspace and the key store, and the chat and
// speech services read their settings through AiConfig, so each must exist before the next.
BackendServer::BackendServer(Options options, ServerSeams seams)
    : options_(std::move(options)), seams_(std::move(seams)), catalog_(options_.catalog_dir),
      previews_(seams_.preview_renderer) {
  if (!common::valid_token_text(options_.token)) throw std::invalid_argument("the backend needs a secret for requests");
  if (auto ec = common::create_private_folders(options_.home)) throw fs::filesystem_error("cannot create", options_.home, ec);
  fs::path data_dir = resolve_data_dir(options_.home);
  if (auto ec = common::create_private_folders(data_dir)) throw fs::filesystem_error("cannot create", data_dir, ec);
  claim_data_dir(data_dir);
  remove_import_scratch(data_dir / "live2d" / "imported");
  workspace_ = std::make_unique<Workspace>(data_dir);
  keys_ = std::make_unique<KeyStore>(options_.secret_service);
  EnvAiConfig env;
  // Either field is enough to count as configured: a model name without an address still sets
  // env.llm. With both empty, env.llm keeps its default, and speech follows the same rule.
  if (!options_.chat.llm.base_url.empty() || !options_.chat.llm.model.empty()) env.llm = options_.chat.llm;
  if (!options_.speech.base_url.empty() || !options_.speech.model.empty()) env.speech = options_.speech;
  ai_config_ = std::make_unique<AiConfig>(*workspace_, *keys_, std::move(env));
  ChatOptions chat = options_.chat;
  // A source supplied in the options wins. Otherwise the settings are fetched whenever the chat
  // service asks, not fixed at start. The lambda holds a bare pointer, so ai_config_ must outlive
  // the chat service; the speech service below depends on it in the same way.
  if (!chat.llm_config) chat.llm_config = [config = ai_config_.get()] { return config->llm(); };
  chat_ = std::make_unique<ChatService>(*workspace_, std::move(chat), seams_.clock);
  proactive_ = std::make_unique<Proactive>(*workspace_, seams_.clock, options_.weather);
  speech_ = std::make_unique<SpeechService>([config = ai_config_.get()] { return config->speech(); });
  size_t threads = static_cast<size_t>(options_.threads);
  // httplib calls this factory when it starts listening and owns the pool it returns, so nothing
  // here deletes it.
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // A larger body is answered with 413. The error handler's text names this limit as 1 MiB, so the
  // two have to change together.
  server_.set_payload_max_length(kMaxBodyBytes);
  // Sends small writes at once, which matters for the short events of a chat stream.
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_max_count(1000);
  // Comes last because registering the routes already dereferences speech_ and ai_config_.
  routes();
}

// The warm-up thread uses speech_, so it is joined before the members go away; destroying a
// joinable std::thread would also end the process. stop() does not wait for run(), which still
// uses workspace_ after listening ends, so run() must have returned before the object is
// destroyed.
BackendServer::~BackendServer() {
  stop();
  if (speech_warm_up_.joinable()) speech_warm_up_.join();
}

// Port 0 lets the system choose a free port. Either way port_ holds the real port afterwards,
// which the health proof depends on. Failure to bind throws, so a returned port is one that is
// being listened on.
int BackendServer::bind() {
  if (options_.port == 0) {
    port_ = server_.bind_to_any_port(options_.host);
    if (port_ <= 0) throw std::runtime_error("cannot listen on " + options_.host);
  } else {
    if (!server_.bind_to_port(options_.host, options_.port))
      throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
    port_ = options_.port;
  }
  server_.widen_listen_queue(SOMAXCONN);
  return port_;
}

// Blocks until stop(), and needs a successful bind() first. The speech warm-up gets its own thread
// so that requests are served without waiting for it, and the joinable check prevents overwriting
// a thread that has not been joined. The store is checkpointed once listening has ended, when
// httplib has shut its worker pool down and no handler is still using it.
void BackendServer::run() {
  if (!speech_warm_up_.joinable()) speech_warm_up_ = std::thread([this] { speech_->warm_up(); });
  server_.listen_after_bind();
  workspace_->with_store([](Store& s, const fs::path&) {
    s.checkpoint();
    return 0;
  });
}

void BackendServer::stop() { server_.stop(); }

bool BackendServer::host_allowed(const httplib::Request& req) const {
  if (!req.has_header("Host")) return false;
  std::string h = host_name(req.get_header_value("Host"));
  if (common::is_loopback_host(h)) return true;
  return options_.allow_remote && h == host_name(options_.host);
}

// Only GET and HEAD on /health pass without the secret. The scheme is compared without regard to
// case and must be followed by one space: in "Bearer abc" the first seven characters are the
// scheme and "abc" is compared with the token. A value of seven characters or fewer has no token
// and fails before it is indexed.
bool BackendServer::authorized(const httplib::Request& req) const {
  if (req.path == "/health" && (req.method == "GET" || req.method == "HEAD")) return true;
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "bearer ";
  if (value.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return false;
  return common::tokens_equal(std::string_view(value).substr(scheme.size()), options_.token);
}

// The match is exact, so scheme, host and port must all be written as in the list. An empty list
// allows no origin.
bool BackendServer::origin_allowed(const std::string& origin) const {
  for (auto& o : options_.allowed_origins)
    if (o == origin) return true;
  return false;
}

// The handlers capture this and find the services through it at request time, so the object must
// stay alive and in place while the server runs.
void BackendServer::routes() {
  using httplib::Request;
  using httplib::Response;
  auto& s = server_;

  // Runs before every route. Returning Handled ends the request with what is in res; Unhandled
  // lets it go on to its route. Host and origin come before the preflight branch so that a
  // preflight is held to them too.
  s.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (!host_allowed(req)) {
      send_error(res, 403, "Only requests addressed to this machine's loopback name are served.");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Clients other than browsers usually send no Origin; they skip this check and are held to the
    // secret alone.
    if (req.has_header("Origin") && !origin_allowed(req.get_header_value("Origin"))) {
      send_error(res, 403, "Requests from this origin are not allowed.");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The preflight answer gets its Access-Control-Allow-Origin from the post-routing handler
    // below, without which a browser would reject it.
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
      res.set_header("Access-Control-Max-Age", "600");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A preflight carries no credentials and answers nothing but the rules above; everything else
    // needs the secret.
    if (!authorized(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      send_error(res, 401, "This request does not carry the backend's secret (Authorization: Bearer).");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Applies to error answers too, so a page from an allowed origin can read the detail of a
  // failure. The origin is echoed because the header can name just one, and Vary keeps a cache
  // from giving one origin's answer to another.
  s.set_post_routing_handler([this](const Request& req, Response& res) {
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      if (origin_allowed(origin)) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
      }
    }
  });
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    // httplib calls this for every status of 400 and above, including those the handlers set
    // themselves. An answer that already has a body keeps it; the texts below are for errors
    // httplib raises, such as an unknown path.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string detail = res.status == 404   ? "Nothing is served at this path."
                         : res.status == 413 ? "The request body is larger than 1 MiB."
                         : res.status == 400 ? "The request is malformed."
                                             : "The request failed.";
    send_error(res, res.status, detail);
    return httplib::Server::HandlerResponse::Handled;
  }));
  // Catches what guarded does not: exceptions from handlers that run without it, such as /health,
  // and thrown values not derived from std::exception.
  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    send_error(res, 500, "The backend could not complete the request.");
  });

  // With a nonce the answer proves that this service holds the secret (the shell asks for it
  // before it hands the secret to anyone); without one it only says the service is up.
  s.Get("/health", [this](const Request& req, Response& res) {
    nlohmann::json answer{{"status", "ok"}};
    // An invalid nonce is not an error; the answer merely lacks its proof. The port is part of the
    // proof, so port_ must have been set by bind().
    if (const std::string nonce = req.get_param_value("nonce"); common::valid_health_nonce(nonce))
      answer["proof"] = common::health_proof(options_.token, port_, nonce);
    send_json(res, answer);
  });

  // Companions
  s.Get("/companions", [this](const Request&, Response& res) {
    guarded(res, [&] {
      send_json(res, json_list(workspace_->with_store([](Store& st, const fs::path&) { return st.companions(); })));
    });
  });
  s.Post("/companions", [this](const Request& req, Response& res) {
    guarded(res, [&] {
      NewCompanion c = parse_new_companion(parse_json_object(req.body));
      auto created = workspace_->with_store([&](Store& st, const fs::path&) {
        // rfind with position 0 is a prefix test. The prefix is nine characters long, so
        // "imported:12" leaves "12" as the id. A malformed id and an id without a model give the
        // same 422, and the check runs in the same with_store call as the creation.
        if (c.character_type.rfind("imported:", 0) == 0) {
          auto id = parse_id(std::string_view(c.character_type).substr(9));
          if (!id || !st.imported_model(*id)) throw ApiError(422, "The field 'character_type' names no imported model.");
        }
        return st.create_companion(c, iso_time(seams_.clock()));
      });
      send_json(res, to_json(created), 201);
    });
  });
  s.Get("/companions/active", [this](const Request&, Response& res) {
    guarded(res, [&] {
      auto active = workspace_->with_store([](Store& st, const fs::path&) { return st.active_companion(); });
      if (!active) throw ApiError(404, "No companion is active.");
      send_json(res, to_json(*active));
    });
  });
  s.Post(R"(/companions/([^/]+)/activate)", [this](const Request& req, Response& res) {
    guarded(res, [&] {
      auto id = parse_id(req.matches[1].str());
      // A malformed id stops at the first operand and ends in the same 404 as an unknown one. The
      // companion is read again afterwards so that the answer shows its state after activation.
      bool ok = id && workspace_->with_store([&](Store& st, const fs::path&) { return st.activate_companion(*id); });
      if (!ok) throw ApiError(404, "No companion has this id.");
      auto active = workspace_->with_store([&](Store& st, const fs::path&) { return st.companion(*id); });
      send_json(res, to_json(*active));
    });
  });

  // Conversation
  s.Post("/chat", [this](const Request& req, Response& res) {
    guarded(res, [&] {
      ChatRequest request = parse_chat_request(parse_json_object(req.body));
      // The callback discards the events and reports success, because this route sends the whole
      // reply at once from the returned ChatReply.
      ChatReply reply = chat_->run(request, [](std::string_view, std::string_view) { return true; }, false);
      json emotions = json::array();
      for (auto& e : reply.emotions) emotions.push_back({{"at", e.at}, {"name", e.name}});
      if (reply.failure) {
        // The service failed: its cause, and the text that arrived before a break, if any.
        json body = {{"kind", kind_name(reply.failure->kind)}, {"detail", reply.failure->detail}};
        if (!reply.text.empty()) {
          body["content"] = reply.text;
          body["emotions"] = emotions;
        }
        send_json(res, body, 502);
        return;
      }
      send_json(res, {{"role", "assistant"},
                      {"content", reply.text},
                      {"emotions", emotions},
                      {"timestamp", iso_time(seams_.clock())}});
    });
  });
  s.Post("/chat/stream", [this](const Request& req, Response& res) {
    guarded(res, [&] {
      // Parsing happens before the stream starts, so a bad request still gets its 4xx answer. The
      // provider runs after this handler has returned, so the request is kept alive by the shared
      // pointer it captures; a reference to a local would dangle.
      auto request = std::make_shared<ChatRequest>(parse_chat_request(parse_json_object(req.body)));
      res.set_header("Cache-Control", "no-cache");
      // Reverse proxies that honour this header pass the events on as they come instead of
      // collecting them.
      res.set_header("X-Accel-Buffering", "no");
      // Exactly "text/event-stream": the HTTP library compresses any other text/* body
      // when the client accepts it, and a compressed stream reaches the page only at its end.
      res.set_chunked_content_provider("text/event-stream", [this, request](size_t, httplib::DataSink& sink) {
        // Returns what the sink reports, so run() receives false once the data can no longer be
        // written, for example after the client has left.
        auto write = [&](std::string_view event, std::string_view data) {
          std::string block = sse::block(event, data);
          return sink.write(block.data(), block.size());
        };
        // The provider runs outside guarded and the status line has already been sent, so a
        // failure can no longer become an error answer. It is logged, and the reader notices it by
        // the missing "assistant_done".
        try {
          // The stream says first how it ends, so a reader can tell a whole reply from one
          // whose connection closed early (a closed chunked body can read as a clean end).
          write("stream", "assistant_done");
          // A failed reply ends with its "assistant_error" instead.
          if (!chat_->run(*request, write, true).failure) write("assistant_done", "");  // after the exchange is stored
        } catch (const std::exception& e) {
          std::cerr << "nuvolet-backend: chat stream failed: " << e.what() << "\n";
        }
        // Closes the chunked body after a failure as well; otherwise httplib would call the
        // provider again and run the chat a second time.
        sink.done();
        return true;
      });
    });
  });
  s.Get("/history", [this](const Request& req, Response& res) {
    guarded(res, [&] {
      // Stays empty when the parameter is absent, so parse_limit can tell that from a limit given
      // without a value.
      std::optional<std::string> limit;
      if (req.has_param("limit")) limit = req.get_param_value("limit");
      int n = parse_limit(limit, 20, 500);
      send_json(res, json_list(workspace_->with_store([&](Store& st, const fs::path&) { return st.history(n); })));
    });
  });
  s.Get("/memory", [this](const Request&, Response& res) {
    guarded(res, [&] {
      send_json(res, json_list(workspace_->with_store([](Store& st, const fs::path&) { return st.memories(); })));
    });
  });
  // {id}: the backend's numeric id or the window's id. A window's id is remembered as forgotten
  // even when no memory has it here, so a window with a stale copy cannot bring it in later.
  s.Delete(R"(/memory/([^/]+))", [this](const Request& req, Response& res) {
    guarded(res, [&] {
      std::string key = req.matches[1].str();
      std::string now = iso_time(seams_.clock());
      // A key that parses as a number is always treated as a backend id; only otherwise is it
      // tried as a window's id. A key that is neither leaves ok false and ends in the 404. The
      // answer repeats the id in its own type: the number 12, or the window's id as a string.
      auto id = parse_id(key);
      bool ok = false;
      if (id) ok = workspace_->with_store([&](Store& st, const fs::path&) { return st.delete_memory(*id, now); });
      else if (is_client_memory_id(key))
        ok = workspace_->with_store([&](Store& st, const fs::path&) { return st.forget_memory(key, now); });
      if (!ok) throw ApiError(404, "No memory has this id.");
      send_json(res, {{"deleted", id ? json(*id) : json(key)}});
    });
  });

  // Proactive lines
  s.Get("/proactive/followup", [this](const Request&, Response& res) {
    guarded(res, [&] { send_json(res, {{"content", proactive_->followup()}}); });
  });
  s.Get("/proactive/weather", [this](const Request& req, Response& res) {
    guarded(res, [&] {
      std::string location = utf8::trim(req.get_param_value("location"));
      // Validity is tested first so that the length is taken only of well-formed text. A missing
      // or blank location is not refused here and reaches weather() empty.
      if (!utf8::valid(location) || utf8::length(location) > 40)
        throw ApiError(422, "The location must be a place name of at most 40 characters.");
      for (char c : location)
        if (static_cast<unsigned char>(c) < 0x20) throw ApiError(422, "The location must be a place name.");
      send_json(res, {{"content", proactive_->weather(location)}});
    });
  });

  // Models
  s.Get("/models/catalog", [this](const Request&, Response& res) {
    guarded(res, [&] {
      std::vector<CatalogModel> models;
      // Only the descriptive part of an entry is sent; the path of its model3 file on disk stays
      // here.
      for (auto& e : catalog_.entries()) models.push_back(e.model);
      send_json(res, json_list(models));
    });
  });
  s.Post("/models/catalog/install", [this](const Request& req, Response& res) {
    guarded(res, [&] { install_catalog_model(req, res); });
  });
  s.Get("/models/imported", [this](const Request&, Response& res) {
    guarded(res, [&] {
      send_json(res, json_list(workspace_->with_store([](Store& st, const fs::path&) { return st.imported_models(); })));
    });
  });
  // Models the user imports, renames and deletes (model_routes.cpp)
  s.Post("/models/imported", [this](const Request& req, Response& res) {
    guarded(res, [&] { send_json(res, import_model(req.body), 201); });
  });
  s.Patch(R"(/models/imported/([^/]+))", [this](const Request& req, Response& res) {
    guarded(res, [&] { send_json(res, rename_imported_model(req.matches[1].str(), req.body)); });
  });
  s.Delete(R"(/models/imported/([^/]+))", [this](const Request& req, Response& res) {
    guarded(res, [&] { send_json(res, delete_imported_model(req.matches[1].str())); });
  });
  s.Get(R"(/live2d/imported/(.+))", [this](const Request& req, Response& res) {
    guarded(res, [&] { serve_model_file(req, res); });
  });
  s.Get(R"(/model-previews/imported/([^/]+)\.png)", [this](const Request& req, Response& res) {
    guarded(res, [&] { serve_preview(req, res, false); });
  });
  s.Get(R"(/model-previews/builtin/([^/]+)\.png)", [this](const Request& req, Response& res) {
    guarded(res, [&] { serve_preview(req, res, true); });
  });

  // Voice
  add_speech_routes(s, *speech_);

  // AI services (ai_routes.cpp)
  add_ai_routes(s, {*ai_config_, *speech_, options_.detect_hosts, {options_.ai_test_seconds}});

  // Data directory
  s.Get("/data-dir", [this](const Request&, Response& res) {
    guarded(res, [&] { send_json(res, {{"data_dir", workspace_->data_dir().string()}}); });
  });
  s.Post("/data-dir", [this](const Request& req, Response& res) {
    guarded(res, [&] {
      DataDirRequest r = parse_data_dir_request(parse_json_object(req.body));
      fs::path moved;
      try {
        moved = move_data_dir(*workspace_, options_.home, fs::path(r.data_dir), r.migrate_existing, seams_.migration_hook);
      } catch (const ApiError&) {
        throw;
      } catch (const std::exception& e) {
        std::cerr << "nuvolet-backend: moving the data directory failed: " << e.what() << "\n";
        throw ApiError(500, "The data could not be moved; the current data directory stays in use.");
      }
      send_json(res, {{"data_dir", moved.string()}});
    });
  });
}

// Copies the model into a staging folder, then lets the store call back with the final folder name
// to move it there. Staging lies under the same root as the target, so the move is a rename and no
// half-copied model appears under its final name. The callback returns the model's file name to
// the store. On any failure the staging folder is removed and the exception goes on; after a
// completed rename that removal finds nothing.
ImportedModel BackendServer::add_model_copy(Store& st, const fs::path& data_dir, const ModelManifest& manifest,
                                            const std::string& name, const std::string& source,
                                            const std::function<std::string(int64_t)>& folder_for_id) {
  fs::path root = data_dir / "live2d" / "imported";
  fs::path staging = root / scratch_folder_name(ScratchKind::staging);
  try {
    std::string file = copy_model(manifest, staging);
    return st.add_imported_model(name, source, iso_time(seams_.clock()), folder_for_id, [&](const std::string& folder) {
      std::error_code ec;
      // A rename onto a folder with content fails, so the target is cleared first. An error here
      // is ignored because the rename that follows would throw. Whatever has this name is deleted,
      // so the caller must make sure that no registered model uses it.
      fs::remove_all(root / folder, ec);  // a copy left by an interrupted install
      fs::rename(staging, root / folder);
      return file;
    });
  } catch (...) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
}

// Installing the same key twice returns the existing model. The key itself serves as the folder
// name, whatever id the store assigns: key "fox" gives folder "fox" and source "catalog:fox".
void BackendServer::install_catalog_model(const httplib::Request& req, httplib::Response& res) {
  std::string key = parse_install_request(parse_json_object(req.body));
  auto entry = catalog_.find(key);
  if (!entry) throw ApiError(404, "No catalog model has this key.");
  ImportedModel model = workspace_->with_store([&](Store& st, const fs::path& dir) {
    // Held over both the lookup and the copy, so of two simultaneous requests for one key the
    // second finds the first one's model instead of clearing its folder.
    std::lock_guard lock(install_mutex_);
    auto existing = st.imported_model_by_folder(key);
    return existing ? *existing
                    : add_model_copy(st, dir, read_model_manifest(entry->model3), entry->model.name, "catalog:" + key,
                                     [&](int64_t) { return key; });
  });
  send_json(res, to_json(model));
}

// For /live2d/imported/fox/a.png the relative path is "fox/a.png", which resolve_inside looks up
// under the imported folder. Escaped separators are refused beforehand because, once decoded, they
// look like ordinary ones. Both refusals give the same 404.
void BackendServer::serve_model_file(const httplib::Request& req, httplib::Response& res) {
  if (has_encoded_separator(req.target)) throw ApiError(404, "No such model file.");
  std::string relative = req.matches[1].str();
  auto file = workspace_->with_store([&](Store&, const fs::path& data_dir) {
    return resolve_inside(data_dir / "live2d" / "imported", relative);
  });
  if (!file) throw ApiError(404, "No such model file.");
  res.set_content(read_file(*file), content_type_for(*file));
}

// Works in two steps: find the model3 file and a cache name for the picture, then ask previews_
// for the picture. Builtin models are looked up by catalog key, imported ones by numeric id, and
// each kind has its own naming function for the cache. An unknown model and a model without a
// picture both end in 404, with different texts.
void BackendServer::serve_preview(const httplib::Request& req, httplib::Response& res, bool builtin) {
  std::string name = req.matches[1].str();
  std::optional<fs::path> model3, data_dir;
  std::string cache_name;
  if (builtin) {
    if (auto entry = catalog_.find(name)) {
      model3 = entry->model3;
      cache_name = Previews::builtin_name(name);
    }
  } else if (auto id = parse_id(name)) {
    auto m = workspace_->with_store([&](Store& st, const fs::path&) { return st.imported_model(*id); });
    if (m) {
      // The stored path is a URL path, so its prefix is cut off to get one relative to the
      // imported folder: "/live2d/imported/12/a.model3.json" becomes "12/a.model3.json". The view
      // points into m and is valid only while m lives.
      auto rel = std::string_view(m->model_path).substr(std::string_view("/live2d/imported/").size());
      model3 = workspace_->with_store([&](Store&, const fs::path& dir) {
        return resolve_inside(dir / "live2d" / "imported", rel);
      });
      cache_name = Previews::imported_name(*id);
    }
  }
  if (!model3) throw ApiError(404, "No model has this preview picture.");
  auto picture = workspace_->with_store([&](Store&, const fs::path& dir) {
    return previews_.picture(dir, cache_name, *model3);
  });
  if (!picture) throw ApiError(404, "No preview picture is available for this model.");
  res.set_content(read_file(*picture), "image/png");
}

}  // namespace nuvolet::backend
