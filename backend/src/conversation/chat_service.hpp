// One chat turn: announce the phases, recall what is known of the user, compose the reply with
// the configured provider (falling back to the offline companion), deliver it in pieces and
// store the exchange.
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
  LlmConfig llm;
  // The configuration in force, asked at each turn (a saved change counts from the next message
  // on); `llm` when empty.
  std::function<LlmConfig()> current_llm;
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
};

// Receives the stream's events; returns false when the listener is gone.
using ChatEmit = std::function<bool(std::string_view event, std::string_view data)>;

class ChatService {
 public:
  ChatService(Workspace& workspace, ChatOptions options, Clock clock)
      : workspace_(workspace), options_(std::move(options)), clock_(std::move(clock)) {}

  // Runs one turn; `paced` spaces the offline pieces out like typing. Returns the whole reply.
  ChatReply run(const ChatRequest& request, const ChatEmit& emit, bool paced);

 private:
  Workspace& workspace_;
  ChatOptions options_;
  Clock clock_;
};

nlohmann::json llm_messages(const ReplyInput& input);

}  // namespace nuvolet::backend
