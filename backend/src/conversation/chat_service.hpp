// One chat turn: announce the phases, recall what is known of the user, compose the reply with
// the configured AI service (the offline companion only when none is configured), deliver it in
// pieces and store the exchange. A failure of the service is reported as one, never answered in
// the companion's voice.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "conversation/offline_companion.hpp"
#include "ai/openai_provider.hpp"
#include "store/records.hpp"
#include "store/workspace.hpp"

namespace nuvolet::backend {

struct ChatOptions {
  LlmConfig llm;  // the service set by the environment; used when `llm_config` is empty
  // The service to use, read at each message, so a saved change counts from the next one on.
  std::function<LlmConfig()> llm_config;
  int pace_ms = 30;           // pause between offline pieces in a stream
  size_t offline_piece_cp = 3;  // code points per offline piece
  size_t llm_piece_cp = 8;
};

// A feeling of the reply from code point `at` of its text on.
struct EmotionMark {
  size_t at = 0;
  std::string name;
  bool operator==(const EmotionMark&) const = default;
};

// The whole reply as stored: its text without feeling tags, and the feelings in order.
struct ChatReply {
  std::string text;
  std::vector<EmotionMark> emotions;
  std::optional<ServiceFailure> failure;  // the service failed; `text` is what arrived before
  bool offline = false;                   // no service is configured: the offline companion answered
};

inline constexpr const char* kOfflineNotice = "还没有连接 AI 服务，现在是离线陪伴模式。";

// Receives the stream's events; returns false when the listener is gone.
using ChatEmit = std::function<bool(std::string_view event, std::string_view data)>;

class ChatService {
 public:
  ChatService(Workspace& workspace, ChatOptions options, Clock clock)
      : workspace_(workspace), options_(std::move(options)), clock_(std::move(clock)) {}

  // Runs one turn; `paced` spaces the offline pieces out like typing. Returns the whole reply.
  // A failure ends the events with "assistant_error" (JSON {"kind", "detail"}) after the
  // exchange is stored; without a service the reply is preceded by "offline".
  ChatReply run(const ChatRequest& request, const ChatEmit& emit, bool paced);

 private:
  LlmConfig llm_config() const { return options_.llm_config ? options_.llm_config() : options_.llm; }

  Workspace& workspace_;
  ChatOptions options_;
  Clock clock_;
};

}  // namespace nuvolet::backend
