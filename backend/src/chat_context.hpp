// What a chat request tells about the user: the memory context message (how to address the
// user, the interaction mode, remembered facts) and the recent conversation; and the facts the
// backend itself takes from a user's message.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "store.hpp"

namespace nuvolet::backend {

struct ConversationContext {
  std::string address;             // how the user wants to be called; empty when unknown
  std::string mode;                // interaction mode value (work, daily, quiet, sleep); empty when unknown
  std::string proactive;           // the proactive-mode words, as sent
  std::vector<std::string> facts;  // remembered facts, newest first
  std::vector<ChatMessage> recent; // earlier messages of the conversation, oldest first
};

inline constexpr std::string_view kMemoryContextHeading = "以下是你已经记住的陪伴信息";

ConversationContext read_context(const ChatRequest& request);
std::string mode_from_label(std::string_view label);
std::string mode_label(std::string_view mode);
// The name in "叫我{name}" (up to punctuation or a closing particle), or "".
std::string name_after_call_me(std::string_view text);
// Facts worth remembering in a user's message (explicit requests, names, likes, current work).
std::vector<MemoryCandidate> extract_memories(std::string_view text);
// The explicitly requested memory ("记住…"), or "".
std::string explicit_memory(std::string_view text);

}  // namespace nuvolet::backend
