#include "conversation/chat_context.hpp"

#include <algorithm>

#include "conversation/companion_modes.hpp"

namespace nuvolet::backend {

std::string mode_label(std::string_view mode) {
  return std::string(mode_text(kInteractionModes, mode).value_or(mode));
}

std::string proactive_label(std::string_view mode) {
  return std::string(mode_text(kProactiveModes, mode).value_or(""));
}

namespace {

// The client sends its saved history followed by the messages of this session, and the saved history
// already holds this session: the context then ends with the same run of messages twice. The second
// copy is dropped, so the model reads the conversation once.
void drop_repeated_tail(std::vector<ChatMessage>& recent) {
  auto same = [](const ChatMessage& a, const ChatMessage& b) { return a.role == b.role && a.content == b.content; };
  for (size_t k = recent.size() / 2; k > 0; --k) {
    auto second = recent.end() - static_cast<std::ptrdiff_t>(k);
    if (std::equal(second - static_cast<std::ptrdiff_t>(k), second, second, same)) {
      recent.erase(second, recent.end());
      return;
    }
  }
}

}  // namespace

ConversationContext build_context(const ChatRequest& request, const StoredContext& stored) {
  ConversationContext ctx;
  ReplyProfile& p = ctx.profile;
  if (stored.companion) {
    p.name = stored.companion->name;
    p.personality_tags = stored.companion->personality_tags;
    p.interaction_mode = stored.companion->interaction_mode;
  }
  p.user_address = stored.user_address.value_or("");
  if (request.profile) {
    const ChatProfile& r = *request.profile;
    if (r.name && !r.name->empty()) p.name = *r.name;
    if (r.personality_tags) p.personality_tags = *r.personality_tags;
    if (r.interaction_mode) p.interaction_mode = *r.interaction_mode;
    if (r.proactive_mode) p.proactive_mode = *r.proactive_mode;
    if (r.user_display_name) p.user_address = *r.user_display_name;
  }

  auto add_fact = [&](const std::string& content) {
    if (ctx.facts.size() < kFactsInContext && std::find(ctx.facts.begin(), ctx.facts.end(), content) == ctx.facts.end())
      ctx.facts.push_back(content);
  };
  if (request.memories) {
    for (auto& m : *request.memories) add_fact(m.content);
  } else {
    for (auto& m : stored.memories) add_fact(m.content);
  }
  for (auto& m : request.remember)
    if (m.is_explicit && std::find(ctx.asked_to_keep.begin(), ctx.asked_to_keep.end(), m.content) == ctx.asked_to_keep.end())
      ctx.asked_to_keep.push_back(m.content);

  for (auto& m : request.context)
    if (!m.memory && (m.role == "user" || m.role == "assistant")) ctx.recent.push_back(m);
  drop_repeated_tail(ctx.recent);
  // The client sends the current message as the last context entry; it is not "earlier".
  if (!ctx.recent.empty() && ctx.recent.back().role == "user" && ctx.recent.back().content == request.message)
    ctx.recent.pop_back();
  return ctx;
}

}  // namespace nuvolet::backend
