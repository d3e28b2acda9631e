// What one reply is built from: who the companion is and how it addresses the user (the window's
// profile, else the stored companion), what it remembers (the window's memories, else the stored
// ones) and the conversation so far.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace nuvolet::backend {

struct ReplyProfile {
  std::string name = "小艾";
  std::vector<std::string> personality_tags;
  std::string interaction_mode = "daily";  // work, daily, quiet, sleep
  std::string proactive_mode;              // quiet, greet, remind; "" when unknown
  std::string user_address;                // how to address the user; "" when unknown
};

struct ConversationContext {
  ReplyProfile profile;
  std::vector<std::string> facts;           // remembered facts, newest first
  std::vector<std::string> asked_to_keep;   // what the user explicitly asked to be remembered now
  std::vector<ChatMessage> recent;          // earlier messages of the conversation, oldest first
};

// What the backend keeps, for whatever the request leaves out.
struct StoredContext {
  std::optional<CompanionProfile> companion;  // the request's companion, else the active one
  std::optional<std::string> user_address;
  std::vector<MemoryRecord> memories;         // newest first
};

// `memories` of the request must already be without forgotten ones.
ConversationContext build_context(const ChatRequest& request, const StoredContext& stored);
std::string mode_label(std::string_view mode);
std::string proactive_label(std::string_view mode);

inline constexpr size_t kFactsInContext = 9;

}  // namespace nuvolet::backend
