/*
 * Sorts the messages of a chat request into what is known about the user and what was said
 * earlier, and picks facts worth keeping out of a new message. The memory message is recognised by
 * its heading and read line by line, with fixed Chinese prefixes choosing the field that a line
 * fills. The prefixes, labels and phrases are matched literally, so they must stay equal to what
 * the client writes.
 */
#include "chat_context.hpp"

#include <array>

#include "utf8.hpp"

namespace nuvolet::backend {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // With "<=" the text after the last line break is also a line: "a\n" gives "a" and "", and empty
  // text gives one empty line.
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool has_line_break(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
         s.find("\u2028") != std::string_view::npos || s.find("\u2029") != std::string_view::npos;
}

}  // namespace

std::string mode_from_label(std::string_view label) {
  if (label == "工作搭子") return "work";
  if (label == "日常陪伴") return "daily";
  if (label == "少打扰助手") return "quiet";
  if (label == "睡前聊天伙伴") return "sleep";
  // An unknown label gives an empty mode, which readers of the context take as not known.
  return {};
}

std::string mode_label(std::string_view mode) {
  if (mode == "work") return "工作搭子";
  if (mode == "daily") return "日常陪伴";
  if (mode == "quiet") return "少打扰助手";
  if (mode == "sleep") return "睡前聊天伙伴";
  return std::string(mode);
}

// Looks only at the first "叫我". "以后叫我小明吧" leaves "小明吧", which is cut at "吧" to give "小明".
std::string name_after_call_me(std::string_view text) {
  size_t at = text.find("叫我");
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + std::string_view("叫我").size());
  static const std::array<std::string_view, 22> stops = {"，", "。", "！", "？", ",", ".", "!", "?", "吧", "呀",
                                                         "啊", "哦", "哈", "就", "好", "～", "~", " ", "、", "；",
                                                         "\n", "嘛"};
  size_t end = rest.size();
  // The earliest stop wins, whatever its place in the list; a stop that is absent gives npos, the
  // largest value, and so changes nothing.
  for (auto s : stops) end = std::min(end, rest.find(s));
  std::string name = utf8::trim(rest.substr(0, end));
  // More than ten code points is taken as a sentence rather than a name.
  if (name.empty() || utf8::length(name) > 10) return {};
  return name;
}

ConversationContext read_context(const ChatRequest& request) {
  ConversationContext ctx;
  std::string called;  // a "叫我…" fact overrides the settings name: the user said it in the chat
  for (auto& m : request.context) {
    // The missing timestamp sets the memory message apart from a real assistant reply that happens
    // to begin with the same heading.
    if (m.role == "assistant" && !m.timestamp && starts_with(m.content, kMemoryContextHeading)) {
      auto lines = split_lines(m.content);
      for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (!starts_with(line, "- ")) continue;
        std::string fact = utf8::trim(line.substr(2));
        if (fact.empty()) continue;
        if (starts_with(fact, "用户希望被称呼为")) {
          ctx.address = utf8::trim(std::string_view(fact).substr(std::string_view("用户希望被称呼为").size()));
        } else if (starts_with(fact, "当前陪伴模式是")) {
          ctx.mode = mode_from_label(std::string_view(fact).substr(std::string_view("当前陪伴模式是").size()));
        } else if (starts_with(fact, "当前主动模式是")) {
          ctx.proactive = std::string(std::string_view(fact).substr(std::string_view("当前主动模式是").size()));
        } else {
          // The first fact that yields a name is kept, and the fact itself still joins the list.
          if (called.empty()) called = name_after_call_me(fact);
          ctx.facts.push_back(fact);
        }
      }
      continue;
    }
    // Messages with any other role are dropped.
    if (m.role == "user" || m.role == "assistant") ctx.recent.push_back(m);
  }
  // The client sends the current message as the last context entry; it is not "earlier".
  if (!ctx.recent.empty() && ctx.recent.back().role == "user" && ctx.recent.back().content == request.message)
    ctx.recent.pop_back();
  // Done after the loop so that the name from the chat wins wherever the address line stood in the
  // message.
  if (!called.empty()) ctx.address = called;
  return ctx;
}

std::string explicit_memory(std::string_view text) {
  static const std::array<std::string_view, 6> phrases = {"记住", "记一下", "帮我记住", "你要记得", "以后别忘了", "请记得"};
  auto bounds = utf8::boundaries(text);
  // Steps by code point, so the earliest phrase in the text wins. "帮我记住明天开会" matches "帮我记住" at the
  // start and gives "明天开会", before the shorter "记住" inside it is reached.
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    std::string_view at = text.substr(bounds[i]);
    for (auto p : phrases) {
      if (!starts_with(at, p)) continue;
      std::string_view captured = at.substr(p.size());
      // A phrase followed by nothing or by several lines is passed over, and the search goes on:
      // "记住A", a line break and "记住B" give "B".
      if (captured.empty() || has_line_break(captured)) continue;
      return utf8::trim(captured);
    }
  }
  return {};
}

std::vector<MemoryCandidate> extract_memories(std::string_view raw) {
  // Trimming first keeps a line break at the very end of the message from spoiling an explicit
  // request.
  std::string text = utf8::trim(raw);
  std::vector<MemoryCandidate> out;
  if (std::string e = explicit_memory(text); !e.empty()) out.push_back({e, "long_term"});
  // The rules are independent, so one message can give several candidates: "记住我喜欢茶" yields "我喜欢茶"
  // as long_term and the whole text as preference.
  auto contains = [&](std::string_view p) { return text.find(p) != std::string::npos; };
  if (contains("叫我")) out.push_back({text, "preference"});
  if (contains("我喜欢") || contains("我不喜欢")) out.push_back({text, "preference"});
  if (contains("最近在做") || contains("最近在准备") || contains("这周在做")) out.push_back({text, "short_term"});
  return out;
}

}  // namespace nuvolet::backend
