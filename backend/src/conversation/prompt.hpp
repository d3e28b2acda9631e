// The messages a language model is asked with: the companion's instructions (who it is, how it
// speaks, the feeling tags, the local date and time), what it remembers of the user, and the
// newest turns of the conversation, all within the prompt's share of the context size.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "conversation/offline_companion.hpp"

namespace nuvolet::backend {

// A rough count of tokens: a CJK character (or full-width punctuation) about one token, other
// text about four characters a token.
size_t estimate_tokens(std::string_view text);

// "现在是2026年12月18日 星期五 晚上 21:40", in the local time zone (TZ).
std::string local_time_line(TimePoint now);

// The prompt's budget: the context size less what the reply may take.
inline size_t prompt_budget(int context_tokens, int max_tokens) {
  return context_tokens > max_tokens ? static_cast<size_t>(context_tokens - max_tokens) : 0;
}

// The system message and the current message always go; then the remembered facts, the newest
// earlier turns and the recalled older messages, each as long as the estimate stays within
// `budget_tokens`.
nlohmann::json llm_messages(const ReplyInput& input, size_t budget_tokens);

}  // namespace nuvolet::backend
