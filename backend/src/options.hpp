// Command line and environment of nuvolet-backend.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/detect.hpp"
#include "conversation/chat_service.hpp"
#include "conversation/proactive.hpp"
#include "voice/remote_speech.hpp"

namespace nuvolet::backend {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  bool allow_remote = false;          // listen on a non-loopback address
  std::filesystem::path home;         // --data-dir, else the default home
  std::filesystem::path catalog_dir;  // --catalog-dir or NUVOLET_CATALOG_DIR
  std::vector<std::string> allowed_origins = {"nuvolet://localhost"};
  ChatOptions chat;  // chat.llm: NUVOLET_LLM_*, which wins over the saved configuration where set
  WeatherConfig weather;
  RemoteSpeechConfig speech;  // NUVOLET_TTS_*, which wins over the saved configuration where set
  // Keys go to the desktop's Secret Service when the session has one; false keeps them in the
  // data folder's key file.
  bool secret_service = true;
  // The local services GET /ai/detect asks (--detect-hosts, NUVOLET_DETECT_HOSTS).
  std::vector<DetectHost> detect_hosts = default_detect_hosts();
  int ai_test_seconds = 30;  // the longest wait of a connection test for the first words
  int threads = 64;  // concurrent connections served (streams hold one each)
  // The secret every request but GET /health must carry as "Authorization: Bearer <token>".
  std::string token;
};

inline constexpr const char* kUsage =
    "usage: nuvolet-backend [--host H] [--port P] [--data-dir D] [--catalog-dir C]\n"
    "                       [--allow-origin ORIGIN]... [--allow-remote] [--threads N] [--pace-ms MS]\n"
    "                       [--token-fd FD]  (the secret read from an inherited descriptor)\n"
    "                       [--detect-hosts ollama=URL,lmstudio=URL]\n"
    "environment: NUVOLET_BACKEND_TOKEN (the secret requests carry; else the data folder's backend.token),\n"
    "             NUVOLET_CATALOG_DIR, NUVOLET_ALLOWED_ORIGINS (comma-separated, added to the list),\n"
    "             NUVOLET_LLM_BASE_URL, NUVOLET_LLM_MODEL, NUVOLET_LLM_API_KEY,\n"
    "             NUVOLET_TTS_BASE_URL, NUVOLET_TTS_MODEL, NUVOLET_TTS_VOICE, NUVOLET_TTS_API_KEY,\n"
    "             NUVOLET_DETECT_HOSTS (as --detect-hosts),\n"
    "             NUVOLET_WEATHER_URL, NUVOLET_GEOCODING_URL, XDG_DATA_HOME\n";

// Reads the environment, then the arguments. Returns nullopt with `error` set on bad input, or
// with `help` set for --help.
std::optional<Options> parse_options(int argc, const char* const* argv, std::string* error, bool* help);

}  // namespace nuvolet::backend
