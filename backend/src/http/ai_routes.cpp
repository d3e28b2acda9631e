/*
 * Registers the /ai routes on an HTTP server. Each handler runs inside guarded, so a thrown
 * ApiError becomes the answer, and hands the work to the AI configuration, the connection tests,
 * the model list or the local detection. Test and model-list requests can carry settings that are
 * not saved yet, which reach the configuration as a separate argument instead of going through its
 * update.
 */
#include "http/ai_routes.hpp"

#include "ai/model_list.hpp"
#include "http/http_answers.hpp"

namespace nuvolet::backend {

using nlohmann::json;

namespace {

// The unsaved members of a test or model-list request ({} when absent).
json unsaved_members(const json& body) {
  auto it = body.find("config");
  // An explicit null counts as absent; any other value that is not an object is refused with 422.
  if (it == body.end() || it->is_null()) return json::object();
  if (!it->is_object()) throw ApiError(422, "「config」必须是一个对象。");
  return *it;
}

json models_answer(httplib::Response& res, const LlmConfig& config, const TestLimits& limits) {
  if (config.base_url.empty()) throw ApiError(422, "请先填写服务地址。");
  ModelListResult result = fetch_models(config.base_url, config.api_key, {10, limits.read_seconds, 10});
  if (auto* failure = std::get_if<ServiceFailure>(&result)) {
    // The status doubles as a signal to the callers: send_json overwrites it, with 200 by default,
    // so they read this 502 back and pass it on.
    res.status = 502;
    return {{"kind", kind_name(failure->kind)}, {"detail", failure->detail}};
  }
  return {{"models", std::get<std::vector<std::string>>(result)}};
}

}  // namespace

void add_ai_routes(httplib::Server& server, const AiRoutes& r) {
  using httplib::Request;
  using httplib::Response;
  // Each handler copies r, but config and speech inside it are references, so both objects must
  // outlive the server's handlers.
  server.Get("/ai/config", [r](const Request&, Response& res) { guarded(res, [&] { send_json(res, r.config.describe()); }); });
  server.Put("/ai/config", [r](const Request& req, Response& res) {
    guarded(res, [&] { send_json(res, r.config.update(parse_json_object(req.body))); });
  });
  server.Post("/ai/test", [r](const Request& req, Response& res) {
    guarded(res, [&] {
      json body = parse_json_object(req.body);
      auto service = body.find("service");
      if (service == body.end() || !service->is_string() || (*service != "llm" && *service != "speech"))
        throw ApiError(422, "「service」必须是 llm 或 speech。");
      json members = unsaved_members(body);
      ConnectionOutcome outcome;
      if (*service == "llm") {
        outcome = test_llm(r.config.llm_with(members), r.test_limits);
      } else {
        // The built-in voice is passed as a callback, so test_speech needs no SpeechService of its
        // own.
        SpeechService& speech = r.speech;
        outcome = test_speech(r.config.speech_with(members),
                              [&speech](std::string_view line) { return speech.speak_builtin(line); }, r.test_limits);
      }
      send_json(res, to_json(outcome));
    });
  });
  server.Get("/ai/models", [r](const Request&, Response& res) {
    guarded(res, [&] {
      json answer = models_answer(res, r.config.llm(), r.test_limits);
      send_json(res, answer, res.status == 502 ? 502 : 200);
    });
  });
  server.Post("/ai/models", [r](const Request& req, Response& res) {
    guarded(res, [&] {
      json answer = models_answer(res, r.config.llm_with(unsaved_members(parse_json_object(req.body))), r.test_limits);
      send_json(res, answer, res.status == 502 ? 502 : 200);
    });
  });
  server.Get("/ai/detect", [r](const Request&, Response& res) {
    guarded(res, [&] {
      json list = json::array();
      for (auto& s : detect_local_services(r.detect_hosts))
        list.push_back({{"provider", s.provider}, {"base_url", s.base_url}, {"models", s.models}});
      send_json(res, list);
    });
  });
}

}  // namespace nuvolet::backend
