// The AI service routes: GET/PUT /ai/config, POST /ai/test, GET/POST /ai/models, GET /ai/detect.
#pragma once
#include <httplib.h>

#include <vector>

#include "ai/ai_config.hpp"
#include "ai/connection_test.hpp"
#include "ai/detect.hpp"
#include "voice/speech_service.hpp"

namespace nuvolet::backend {

struct AiRoutes {
  AiConfig& config;
  SpeechService& speech;  // speaks the built-in voice's test line
  std::vector<DetectHost> detect_hosts;
  TestLimits test_limits;
};

void add_ai_routes(httplib::Server& server, const AiRoutes& routes);

}  // namespace nuvolet::backend
