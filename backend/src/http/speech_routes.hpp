// The voice routes: GET /voices and POST /speech.
#pragma once
#include <httplib.h>

#include "voice/speech_service.hpp"

namespace nuvolet::backend {

void add_speech_routes(httplib::Server& server, SpeechService& speech);

}  // namespace nuvolet::backend
