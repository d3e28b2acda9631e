#include "conversation/chat_service.hpp"

#include <algorithm>
#include <iostream>
#include <thread>

#include "ai/model_list.hpp"
#include "conversation/emotion_tags.hpp"
#include "conversation/sse.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {

using nlohmann::json;

json llm_messages(const ReplyInput& in) {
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
  std::vector<std::string> facts = in.context.facts;
  for (auto& m : in.recall.memories)
    if (std::find(facts.begin(), facts.end(), m.content) == facts.end()) facts.push_back(m.content);
  if (!facts.empty()) {
    system += "\n你记得的关于用户的事（自然地参考，不要生硬复述）：";
    for (auto& f : facts) system += "\n- " + f;
  }
  if (!in.recall.messages.empty()) {
    system += "\n和这次话题有关的早先对话：";
    for (auto& m : in.recall.messages)
      system += "\n- " + std::string(m.role == "user" ? "用户：" : "你：") + utf8::truncate(m.content, 80);
  }
  json messages = json::array({{{"role", "system"}, {"content", system}}});
  size_t from = in.context.recent.size() > 12 ? in.context.recent.size() - 12 : 0;
  for (size_t i = from; i < in.context.recent.size(); ++i)
    messages.push_back({{"role", in.context.recent[i].role}, {"content", in.context.recent[i].content}});
  messages.push_back({{"role", "user"}, {"content", in.message}});
  return messages;
}

ChatReply ChatService::run(const ChatRequest& request, const ChatEmit& emit, bool paced) {
  bool listening = true;
  auto send = [&](std::string_view event, std::string_view data) {
    if (listening) listening = emit(event, data);
    return listening;
  };
  TimePoint started = clock_();
  std::string user_time = iso_time(started);

  send("state", "thinking");
  send("phase", "searching");
  ReplyInput input;
  input.message = request.message;
  StoredContext stored;
  ChatRequest known = request;  // the request without what was forgotten
  workspace_.with_store([&](Store& store, const std::filesystem::path&) {
    if (request.profile && request.profile->companion_id) stored.companion = store.companion(*request.profile->companion_id);
    if (!stored.companion) stored.companion = store.active_companion();
    stored.user_address = store.setting("user_address");
    if (request.memories) {
      std::erase_if(*known.memories, [&](const ClientMemory& m) { return store.forgotten(m.id); });
    } else {
      stored.memories = store.memories();
    }
    std::erase_if(known.remember, [&](const ClientMemory& m) { return store.forgotten(m.id); });
    input.recall = store.recall(request.message, 3);
    return 0;
  });
  input.context = build_context(known, stored);
  input.local_hour = local_hour(started);
  input.seed = std::hash<std::string>{}(request.message) ^
               static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count());
  send("phase", "composing");

  // The reply as written, its line feeds included; the stream carries them as events of their own.
  std::string reply;
  ChatReply result;
  size_t reply_cp = 0;
  size_t part_start = 0;  // where the text of the current splitter starts in the reply
  auto deliver = [&](const sse::StreamItem& item) {
    if (!item.emotion.empty()) {
      // A feeling repeating the one in force says nothing; two at one character: the later counts.
      if (!result.emotions.empty() && result.emotions.back().name == item.emotion) return listening;
      size_t at = part_start + item.at;
      if (!result.emotions.empty() && result.emotions.back().at == at) result.emotions.back().name = item.emotion;
      else result.emotions.push_back({at, item.emotion});
      return send("assistant_emotion", item.emotion);
    }
    if (item.line_breaks > 0) {
      reply.append(static_cast<size_t>(item.line_breaks), '\n');
      reply_cp += static_cast<size_t>(item.line_breaks);
      return send("assistant_line_break", std::to_string(item.line_breaks));
    }
    reply += item.text;
    reply_cp += utf8::length(item.text);
    return send("assistant_delta", item.text);
  };
  // A line of the backend's own, in one feeling, appended to the reply.
  auto own_line_items = [&](const std::string& text, const std::string& feeling, size_t max_cp) {
    part_start = reply_cp;
    sse::PieceSplitter splitter(max_cp);
    splitter.mark(feeling);
    auto items = splitter.push(text);
    for (auto& item : splitter.finish()) items.push_back(std::move(item));
    return items;
  };

  bool answered = false;
  LlmConfig llm = options_.current_llm ? options_.current_llm() : options_.llm;
  if (llm.enabled()) {
    OpenAiProvider provider(llm);
    EmotionTagFilter tags;
    sse::PieceSplitter splitter(options_.llm_piece_cp);
    bool received = false;
    std::string error;
    auto pass_on = [&](const std::vector<TagSegment>& segments) {
      for (auto& segment : segments) {
        if (!segment.emotion.empty()) {
          splitter.mark(segment.emotion);
          continue;
        }
        for (auto& item : splitter.push(segment.text)) {
          received = true;
          if (!deliver(item)) return false;
        }
        if (!utf8::trim(segment.text).empty()) received = true;
      }
      return true;
    };
    auto failure = provider.stream(llm_messages(input), {[&](std::string_view text) { return pass_on(tags.push(text)); }, {}});
    bool ok = !failure;
    if (failure) error = std::string(kind_name(failure->kind)) + ": " + without_key(failure->detail, llm.api_key);
    pass_on(tags.finish());
    for (auto& item : splitter.finish()) deliver(item);
    if (!ok) std::cerr << "nuvolet-backend: the language model failed (" << error << "); the offline companion answers\n";
    if (ok && !reply.empty()) {
      answered = true;
    } else if (received && !reply.empty()) {
      // Pieces already went out: close the reply in the companion's voice.
      for (auto& item : own_line_items(offline_interruption_line(input), "shy", options_.llm_piece_cp)) deliver(item);
      answered = true;
    }
  }
  if (!answered) {
    OfflineReply offline = compose_offline_turn(input);
    bool first = true;
    for (auto& item : own_line_items(offline.text, offline.feeling, options_.offline_piece_cp)) {
      if (!first && item.emotion.empty() && paced && listening && options_.pace_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.pace_ms));
      if (item.emotion.empty()) first = false;
      deliver(item);
    }
  }

  std::string reply_time = iso_time(clock_());
  workspace_.with_store([&](Store& store, const std::filesystem::path&) {
    store.append_exchange(request.message, user_time, reply, reply_time, known.remember);
    if (request.profile && request.profile->user_display_name)
      store.set_setting("user_address", *request.profile->user_display_name);
    return 0;
  });
  result.text = std::move(reply);
  return result;
}

}  // namespace nuvolet::backend
