#include "voice/remote_speech.hpp"

#include <httplib.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "ai/service_client.hpp"

namespace nuvolet::backend {

std::vector<Voice> RemoteSpeechEngine::voices() const {
  return {{"remote:" + config_.voice, config_.voice + "（" + config_.model + "）", "remote"}};
}

SpeechAudio RemoteSpeechEngine::synthesize(std::string_view text, const Voice&) {
  std::string shp, prefix;
  if (!split_base_url(config_.base_url, &shp, &prefix))
    throw SpeechFailure("The speech service address is not an http(s) URL.");
  auto client = service_client(shp, {10, config_.timeout_seconds, config_.timeout_seconds});
  httplib::Headers headers;
  if (!config_.api_key.empty()) headers.emplace("Authorization", "Bearer " + config_.api_key);
  std::string body = nlohmann::json{{"model", config_.model}, {"input", text}, {"voice", config_.voice}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto res = client->Post(prefix + "/audio/speech", headers, body, "application/json");
  if (!res) {
    std::cerr << "nuvolet-backend: the speech service failed: " << httplib::to_string(res.error()) << "\n";
    throw SpeechFailure("The speech service could not be reached.");
  }
  if (res->status < 200 || res->status >= 300) {
    std::cerr << "nuvolet-backend: the speech service answered with status " << res->status << "\n";
    throw SpeechFailure("The speech service answered with status " + std::to_string(res->status) + ".");
  }
  std::string type = res->get_header_value("Content-Type");
  if (res->body.empty() || type.rfind("audio/", 0) != 0)
    throw SpeechFailure("The speech service answered without audio.");
  return {std::move(res->body), type};
}

}  // namespace nuvolet::backend
