/*
 * Runs one chat turn from request to stored exchange. What the store knows is read first and
 * merged into a context; then either the provider's stream or an offline reply goes through a
 * piece splitter into the shared `deliver` step, which emits the events and at the same time
 * builds up the reply text and its feeling marks. A failure is kept beside whatever text arrived.
 * The exchange is stored before the error event goes out, and it is stored even when the listener
 * has left.
 */
#include "conversation/chat_service.hpp"

#include <algorithm>
#include <iostream>
#include <thread>

#include "ai/model_list.hpp"
#include "conversation/emotion_tags.hpp"
#include "conversation/prompt.hpp"
#include "conversation/sse.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {

using nlohmann::json;

namespace {

// A stream that ended normally but without a whole reply.
std::optional<ServiceFailure> unfinished_reply(std::string_view finish_reason, bool empty, int max_tokens) {
  std::string limit = "最长回复长度（" + std::to_string(max_tokens) + " tokens）";
  // The length case is tested before plain emptiness, so a reply that used up its tokens before
  // the first word gets a hint about the limit and not the general "no content" message.
  if (finish_reason == "length")
    return cut_off(empty ? "回复还没开始就用完了" + limit + "，思考型模型常会这样，可以在 AI 服务设置里调大最长回复"
                         : "回复超过了" + limit + "，后面没有说完，可以在 AI 服务设置里调大最长回复");
  if (finish_reason == "content_filter") return cut_off("AI 服务的内容审核拦下了回复");
  if (empty) return cut_off("AI 服务没有给出任何回复内容");
  return std::nullopt;
}

}  // namespace

ChatReply ChatService::run(const ChatRequest& request, const ChatEmit& emit, bool paced) {
  bool listening = true;
  // After the first false from `emit` it is not called again. The false travels back through
  // `deliver` and `pass_on` to the provider's text handler.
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
  // All reads for the turn happen in this one call, so the slow part, composing and streaming,
  // runs outside it.
  workspace_.with_store([&](Store& store, const std::filesystem::path&) {
    if (request.profile && request.profile->companion_id) stored.companion = store.companion(*request.profile->companion_id);
    // Also covers a requested companion id for which the store returned nothing.
    if (!stored.companion) stored.companion = store.active_companion();
    stored.user_address = store.setting("user_address");
    if (request.memories) {
      // Erases from the copy; `known.memories` has a value here because `request.memories` has
      // one.
      std::erase_if(*known.memories, [&](const ClientMemory& m) { return store.forgotten(m.id); });
    } else {
      stored.memories = store.memories();
    }
    std::erase_if(known.remember, [&](const ClientMemory& m) { return store.forgotten(m.id); });
    // Runs before append_exchange, so the exchange of this turn is not yet in the store being
    // searched.
    input.recall = store.recall(request.message, 3);
    return 0;
  });
  input.context = build_context(known, stored);
  input.local_hour = local_hour(started);
  input.now = started;
  // Mixing in the seconds lets the same message draw other offline lines at another time.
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
      // Only the stored mark is overwritten; the event of the earlier feeling has already been
      // sent.
      if (!result.emotions.empty() && result.emotions.back().at == at) result.emotions.back().name = item.emotion;
      else result.emotions.push_back({at, item.emotion});
      return send("assistant_emotion", item.emotion);
    }
    if (item.line_breaks > 0) {
      reply.append(static_cast<size_t>(item.line_breaks), '\n');
      // Each line feed counts as one code point, as it does in `reply`, so `reply_cp` stays the
      // length of the text.
      reply_cp += static_cast<size_t>(item.line_breaks);
      return send("assistant_line_break", std::to_string(item.line_breaks));
    }
    reply += item.text;
    reply_cp += utf8::length(item.text);
    return send("assistant_delta", item.text);
  };
  LlmConfig llm = llm_config();
  if (llm.enabled()) {
    OpenAiProvider provider(llm);
    EmotionTagFilter tags;
    sse::PieceSplitter splitter(options_.llm_piece_cp);
    auto pass_on = [&](const std::vector<TagSegment>& segments) {
      for (auto& segment : segments) {
        if (!segment.emotion.empty()) {
          // The feeling goes through the splitter and not straight to `deliver`, so it keeps its
          // place behind text the splitter still holds.
          splitter.mark(segment.emotion);
          continue;
        }
        for (auto& item : splitter.push(segment.text))
          if (!deliver(item)) return false;
      }
      return true;
    };
    std::string finish_reason;
    StreamHandlers handlers{[&](std::string_view text) { return pass_on(tags.push(text)); },
                            [&](bool on) { send("thinking", on ? "start" : "end"); },
                            [&](std::string_view reason) { finish_reason = reason; }};
    auto failure = provider.stream(llm_messages(input, prompt_budget(llm.context_tokens, llm.max_tokens)), handlers);
    // The tag filter is emptied first because its held text still has to pass through the
    // splitter, which is emptied after it.
    pass_on(tags.finish());
    for (auto& item : splitter.finish()) deliver(item);
    // Without a listener the early end was caused on this side, so it is not reported as an
    // unfinished reply.
    if (!failure && listening) failure = unfinished_reply(finish_reason, reply.empty(), llm.max_tokens);
    // Text that arrived before a break stays, marked as cut off with the cause.
    if (failure && !reply.empty() && failure->kind != FailureKind::cut_off) failure = cut_off(failure->detail);
    result.failure = std::move(failure);
  } else {
    result.offline = true;
    // The last argument turns ASCII escaping off, so the Chinese notice stays UTF-8.
    send("offline", json{{"detail", kOfflineNotice}}.dump(-1, ' ', false));
    OfflineReply offline = compose_offline_turn(input);
    part_start = reply_cp;
    sse::PieceSplitter splitter(options_.offline_piece_cp);
    splitter.mark(offline.feeling);
    auto items = splitter.push(offline.text);
    for (auto& item : splitter.finish()) items.push_back(std::move(item));
    bool first = true;
    for (auto& item : items) {
      // The pause falls before each text piece but the first; feelings do not wait. Once the
      // listener is gone the loop runs on without pauses, so `reply` is still complete when
      // stored.
      if (!first && item.emotion.empty() && paced && listening && options_.pace_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.pace_ms));
      if (item.emotion.empty()) first = false;
      deliver(item);
    }
  }

  std::optional<MessageError> error;
  if (result.failure) {
    std::cerr << "nuvolet-backend: the AI service failed (" << kind_name(result.failure->kind) << "): "
              << result.failure->detail << "\n";
    error = MessageError{std::string(kind_name(result.failure->kind)), result.failure->detail};
  }
  std::string reply_time = iso_time(clock_());
  workspace_.with_store([&](Store& store, const std::filesystem::path&) {
    // Takes the filtered `known.remember`, so forgotten entries are not handed to the store again.
    store.append_exchange(request.message, user_time, reply, reply_time, known.remember, error);
    if (request.profile && request.profile->user_display_name)
      store.set_setting("user_address", *request.profile->user_display_name);
    return 0;
  });
  result.text = std::move(reply);
  if (error) send("assistant_error", json{{"kind", error->kind}, {"detail", error->detail}}.dump(-1, ' ', false));
  return result;
}

}  // namespace nuvolet::backend
