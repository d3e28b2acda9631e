/*
 * Builds the message list for a language model within a token budget. llm_messages first charges
 * the instructions and the current message, then spends what is left on remembered facts, recent
 * turns and recalled older messages, in that order of priority. Facts and recalled messages become
 * part of the system text, while recent turns stay messages of their own. The costs come from
 * estimate_tokens, a count by character class and not a real tokenizer.
 */
#include "conversation/prompt.hpp"

#include <algorithm>
#include <ctime>

#include "base/utf8.hpp"
#include "conversation/emotion_tags.hpp"

namespace nuvolet::backend {

using nlohmann::json;

namespace {

// What a message costs besides its text (role and framing).
constexpr size_t kMessageOverhead = 4;
// Passed to utf8::truncate for each recalled message, so one long old message cannot use up the
// remaining budget.
constexpr size_t kRecalledChars = 80;

// Upper bounds are exclusive: 13 is already 下午, and 23 is 深夜 while 0 to 4 are 凌晨.
const char* part_of_day(int hour) {
  if (hour < 5) return "凌晨";
  if (hour < 8) return "早上";
  if (hour < 11) return "上午";
  if (hour < 13) return "中午";
  if (hour < 18) return "下午";
  if (hour < 23) return "晚上";
  return "深夜";
}

size_t message_tokens(std::string_view text) { return estimate_tokens(text) + kMessageOverhead; }

}  // namespace

// Rounds the narrow characters up to whole tokens: "你好ok" is 2 wide plus (2 + 3) / 4 = 1, so 3.
// Empty text costs 0. Because of the rounding, the costs of separate parts never add up to less
// than the estimate of the joined text.
size_t estimate_tokens(std::string_view text) {
  size_t wide = 0, other = 0;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = utf8::next(text, pos);
    if (utf8::is_cjk(c) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) ++wide;
    else ++other;
  }
  return wide + (other + 3) / 4;
}

std::string local_time_line(TimePoint now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  static const char* kWeekdays[] = {"日", "一", "二", "三", "四", "五", "六"};
  char buf[128];
  std::snprintf(buf, sizeof buf, "现在是%d年%d月%d日 星期%s %s %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                kWeekdays[tm.tm_wday % 7], part_of_day(tm.tm_hour), tm.tm_hour, tm.tm_min);
  return buf;
}

json llm_messages(const ReplyInput& in, size_t budget) {
  const ReplyProfile& p = in.context.profile;
  std::string tags;
  for (auto& t : p.personality_tags) tags += (tags.empty() ? "" : "、") + t;
  std::string address = p.user_address.empty() ? "你" : p.user_address;
  std::string system = "你是" + p.name + "，住在用户桌面上的 Live2D 陪伴角色。你的名字是" + p.name + "，介绍自己时用这个名字。";
  if (!tags.empty()) system += "性格：" + tags + "。";
  system += "陪伴模式：" + mode_label(p.interaction_mode) + "。";
  if (std::string proactive = proactive_label(p.proactive_mode); !proactive.empty()) system += "主动模式：" + proactive + "。";
  system += "请始终用简体中文、以" + p.name + "的口吻回答：自然、温暖、简短，一般不超过三句话，不用 Markdown。称呼用户为「" +
            address + "」。";
  system += "在回复开头和情绪变化的地方，用一个情绪标签标出接下来这段话的情绪，只能从这些里选：";
  for (size_t i = 0; i < kEmotions.size(); ++i) system += (i ? " [" : "[") + std::string(kEmotions[i]) + "]";
  system += "。标签只写英文原样，不要解释，也不要用别的标签。";
  system += "\n" + local_time_line(in.now) + "（用户的本地时间）。";

  // What is always sent: the instructions and the current message.
  size_t used = message_tokens(system) + message_tokens(in.message);
  // Charges the cost only if it fits. When the fixed part alone exceeds the budget, every optional
  // part with a cost is refused, yet the fixed part is still sent.
  auto fits = [&](size_t cost) {
    if (used + cost > budget) return false;
    used += cost;
    return true;
  };

  // Facts from the context come before memories found by the search, and a memory with the same
  // text as a listed fact is not repeated.
  std::vector<std::string> facts = in.context.facts;
  for (auto& m : in.recall.memories)
    if (std::find(facts.begin(), facts.end(), m.content) == facts.end()) facts.push_back(m.content);
  std::string remembered;
  const std::string facts_heading = "\n你记得的关于用户的事（自然地参考，不要生硬复述）：";
  for (auto& f : facts) {
    std::string line = "\n- " + f;
    // The first line also pays for the heading, so a heading is never added without a fact below
    // it.
    size_t cost = estimate_tokens(line) + (remembered.empty() ? estimate_tokens(facts_heading) : 0);
    if (!fits(cost)) break;
    remembered += line;
  }
  if (!remembered.empty()) system += facts_heading + remembered;

  // The newest turns that fit, in their order.
  const auto& recent = in.context.recent;
  // Walks back from the newest turn and stops at the first that does not fit, which leaves an
  // unbroken run up to the present. If none fits, from stays at recent.size() and no earlier turn
  // is sent.
  size_t from = recent.size();
  while (from > 0 && fits(message_tokens(recent[from - 1].content))) --from;

  std::string recalled;
  const std::string recall_heading = "\n和这次话题有关的早先对话：";
  for (auto& m : in.recall.messages) {
    std::string line =
        "\n- " + std::string(m.role == "user" ? "用户：" : "你：") + utf8::truncate(m.content, kRecalledChars);
    size_t cost = estimate_tokens(line) + (recalled.empty() ? estimate_tokens(recall_heading) : 0);
    if (!fits(cost)) break;
    recalled += line;
  }
  if (!recalled.empty()) system += recall_heading + recalled;

  // Created after the recall section is appended, since the system text is copied into the JSON
  // here.
  json messages = json::array({{{"role", "system"}, {"content", system}}});
  for (size_t i = from; i < recent.size(); ++i)
    messages.push_back({{"role", recent[i].role}, {"content", recent[i].content}});
  messages.push_back({{"role", "user"}, {"content", in.message}});
  return messages;
}

}  // namespace nuvolet::backend
