#include "http/speech_routes.hpp"

#include <iostream>

#include "http/http_answers.hpp"

namespace nuvolet::backend {

using nlohmann::json;

void add_speech_routes(httplib::Server& server, SpeechService& speech) {
  using httplib::Request;
  using httplib::Response;
  server.Get("/voices", [&speech](const Request&, Response& res) {
    guarded(res, [&] {
      json list = json::array();
      for (auto& v : speech.voices()) list.push_back({{"id", v.id}, {"name", v.name}, {"engine", v.engine}});
      send_json(res, list);
    });
  });
  // The audio of the text: audio/wav from the built-in engine, a remote engine's own type
  // otherwise. X-Speech-Cache tells whether it was made for an earlier request.
  server.Post("/speech", [&speech](const Request& req, Response& res) {
    guarded(res, [&] {
      SpeechRequest request = parse_speech_request(parse_json_object(req.body));
      bool from_cache = false;
      try {
        SpeechAudio audio = speech.speak(request, &from_cache);
        res.set_header("X-Speech-Cache", from_cache ? "hit" : "miss");
        res.set_content(std::move(audio.bytes), audio.content_type);
      } catch (const SpeechFailure& e) {
        std::cerr << "nuvolet-backend: speech failed: " << e.what() << "\n";
        throw ApiError(502, e.what());
      }
    });
  });
}

}  // namespace nuvolet::backend
