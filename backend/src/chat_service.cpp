/*
 * Answers one chat message from start to stored exchange. The request and the store are first
 * gathered into one ReplyInput, which feeds both the language model and the offline companion. The
 * model is tried first if enabled, and the offline reply steps in when it gives nothing usable.
 * Pieces from either source pass through the same function, which collects the full reply while
 * streaming it. The exchange and new memories are written once the reply is complete.
 */
#include "chat_service.hpp"

#include <iostream>
#include <thread>

#include "sse.hpp"
#include "utf8.hpp"

namespace nuvolet::backend {

using nlohmann::json;

// Builds the system prompt, then the recent conversation, then the new message. The new message is
// added here because read_context has removed it from the recent ones; otherwise the model would
// see it twice.
json llm_messages(const ReplyInput& in) {
  std::string name = in.companion ? in.companion->name : "小艾";
  std::string tags;
  if (in.companion)
    for (auto& t : in.companion->personality_tags) tags += (tags.empty() ? "" : "、") + t;
  // The mode from the conversation comes first, then the companion's own, then "daily" when no
  // companion is active.
  std::string mode = !in.context.mode.empty() ? in.context.mode : (in.companion ? in.companion->interaction_mode : "daily");
  std::string address = in.context.address.empty() ? "你" : in.context.address;
  std::string system = "你是" + name + "，住在用户桌面上的 Live2D 陪伴角色。";
  if (!tags.empty()) system += "性格：" + tags + "。";
  system += "陪伴模式：" + mode_label(mode) + "。";
  system += "请始终用简体中文、以" + name + "的口吻回答：自然、温暖、简短，一般不超过三句话，不用 Markdown。称呼用户为「" +
            address + "」。";
  if (!in.context.facts.empty() || !in.recall.memories.empty()) {
    system += "\n你记得的关于用户的事（自然地参考，不要生硬复述）：";
    for (auto& f : in.context.facts) system += "\n- " + f;
    for (auto& m : in.recall.memories) system += "\n- " + m.content;
  }
  if (!in.recall.messages.empty()) {
    system += "\n和这次话题有关的早先对话：";
    for (auto& m : in.recall.messages)
      system += "\n- " + std::string(m.role == "user" ? "用户：" : "你：") + utf8::truncate(m.content, 80);
  }
  json messages = json::array({{{"role", "system"}, {"content", system}}});
  // Keeps the last 12 messages: with 20 the loop starts at 8, and with 12 or fewer at 0.
  size_t from = in.context.recent.size() > 12 ? in.context.recent.size() - 12 : 0;
  for (size_t i = from; i < in.context.recent.size(); ++i)
    messages.push_back({{"role", in.context.recent[i].role}, {"content", in.context.recent[i].content}});
  messages.push_back({{"role", "user"}, {"content", in.message}});
  return messages;
}

std::string ChatService::run(const ChatRequest& request, const ChatEmit& emit, bool paced) {
  bool listening = true;
  // After the first refusal by emit it is not called again, and later sends just return false.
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
  input.context = read_context(request);
  workspace_.with_store([&](Store& store, const std::filesystem::path&) {
    input.companion = store.active_companion();
    input.recall = store.recall(request.message, 3);
    input.known = store.memories();
    // Resized only when longer, as resizing a shorter list would fill it up with empty memories.
    if (input.known.size() > 5) input.known.resize(5);
    return 0;
  });
  input.local_hour = local_hour(started);
  // Mixing in the seconds gives the same message a different seed at another time.
  input.seed = std::hash<std::string>{}(request.message) ^
               static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count());
  send("phase", "composing");

  std::string reply;
  // Adds the piece before sending it, so the stored reply holds it even when the listener has
  // gone.
  auto deliver = [&](const std::string& piece) {
    reply += piece;
    return send("assistant_delta", piece);
  };

  bool answered = false;
  if (options_.llm.enabled()) {
    OpenAiProvider provider(options_.llm);
    sse::PieceSplitter splitter(options_.llm_piece_cp);
    bool received = false;
    std::string error;
    bool ok = provider.stream(llm_messages(input), [&](std::string_view text) {
      for (auto& piece : splitter.push(text)) {
        received = true;
        // Returning false tells the provider that nobody is listening any more.
        if (!deliver(piece)) return false;
      }
      // Text may still be held in the splitter without having made a piece. Counting it as
      // received means that a failure now leads to the interruption line instead of a second full
      // answer.
      if (!utf8::trim(text).empty()) received = true;
      return true;
    }, &error);
    // Must come before the checks below, which need the held tail to be part of the reply; it runs
    // after a failure too.
    for (auto& piece : splitter.finish()) deliver(piece);
    if (!ok) std::cerr << "nuvolet-backend: the language model failed (" << error << "); the offline companion answers\n";
    // A stream that succeeds without any text is not an answer, so the offline reply follows.
    if (ok && !reply.empty()) {
      answered = true;
    } else if (received && !reply.empty()) {
      // Pieces already went out: close the reply in the companion's voice.
      for (auto& piece : sse::split_pieces(offline_interruption_line(input), options_.llm_piece_cp)) deliver(piece);
      answered = true;
    }
  }
  if (!answered) {
    std::string text = compose_offline_reply(input);
    bool first = true;
    for (auto& piece : sse::split_pieces(text, options_.offline_piece_cp)) {
      // Waits between pieces only, and stops waiting once the listener has gone.
      if (!first && paced && listening && options_.pace_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.pace_ms));
      first = false;
      deliver(piece);
    }
  }

  // Taken after the last piece, so it includes generation and pacing, while user_time marks the
  // start.
  std::string reply_time = iso_time(clock_());
  auto memories = extract_memories(request.message);
  workspace_.with_store([&](Store& store, const std::filesystem::path&) {
    store.append_exchange(request.message, user_time, reply, reply_time, memories);
    // An unknown address is skipped so that it does not overwrite a stored one with an empty
    // value.
    if (!input.context.address.empty()) store.set_setting("user_address", input.context.address);
    return 0;
  });
  return reply;
}

}  // namespace nuvolet::backend
