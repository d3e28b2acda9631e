// The built-in offline companion: short Simplified Chinese replies in the character's voice,
// shaped by its personality and interaction mode, the way the user wants to be addressed, what
// it remembers and the recent conversation. No network, no model: rules and phrase tables.
#pragma once
#include <cstdint>
#include <string>

#include "base/clock.hpp"
#include "conversation/chat_context.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace nuvolet::backend {

struct ReplyInput {
  std::string message;
  ConversationContext context;
  Recall recall;        // what the search of the store found for the message
  int local_hour = 12;  // 0..23
  TimePoint now{};      // the time of the message
  uint64_t seed = 0;    // varies the wording
};

// A reply and its feeling (one of kEmotions).
struct OfflineReply {
  std::string text;
  std::string feeling;
};

OfflineReply compose_offline_turn(const ReplyInput& in);
std::string compose_offline_reply(const ReplyInput& in);

}  // namespace nuvolet::backend
