/*
 * Turns request bodies, query values and path ids into typed values, throwing ApiError when the
 * input does not fit. A body passes through parse_json_object first, because the field readers
 * call find on it and count on an object. The parse functions then pull out members through
 * text_field, member and short_text, which treat a null member like an absent one. Text that is
 * not JSON gives 400, a wrong shape or value 422. parse_id reports failure as nullopt, so its
 * callers choose the answer. No state is kept between calls.
 */
#include "http/validation.hpp"

#include <algorithm>

#include "conversation/companion_modes.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {

using nlohmann::json;

namespace {

// The text comes back untrimmed. An absent optional field gives "", which the caller cannot tell
// from an empty one that was sent; a value of another type throws even when the field is optional.
std::string text_field(const json& body, const char* name, bool required = true) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    if (required) throw ApiError(422, std::string("The field '") + name + "' is required.");
    return {};
  }
  if (!it->is_string()) throw ApiError(422, std::string("The field '") + name + "' must be text.");
  return it->get<std::string>();
}

}  // namespace

bool is_interaction_mode(std::string_view m) { return mode_text(kInteractionModes, m).has_value(); }

bool is_model_key(std::string_view k) {
  // The length is in bytes, which equals characters here because the test below lets through ASCII
  // alone.
  if (k.empty() || k.size() > 64) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ':';
  });
}

json parse_json_object(const std::string& body) {
  // The false argument makes a parse error come back as a discarded value instead of a json
  // exception, so it can become a 400 here.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) throw ApiError(400, "The request body is not valid JSON.");
  if (!j.is_object()) throw ApiError(422, "The request body must be a JSON object.");
  return j;
}

namespace {

// The pointer refers into `body`, so it holds only while that object lives unchanged.
const json* member(const json& body, const char* name) {
  auto it = body.find(name);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// Trimmed text of at most `max_cp` code points, or nullopt when the member is absent.
std::optional<std::string> short_text(const json& body, const char* name, size_t max_cp) {
  const json* v = member(body, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw ApiError(422, std::string("The field '") + name + "' must be text.");
  std::string text = utf8::trim(v->get<std::string>());
  // The limit applies after trimming, so surrounding spaces do not count. Text that is present but
  // blank comes back as "", not nullopt.
  if (utf8::length(text) > max_cp)
    throw ApiError(422, std::string("The field '") + name + "' must have at most " + std::to_string(max_cp) +
                            " characters.");
  return text;
}

std::vector<std::string> personality_tags(const json& tags, const char* name) {
  const std::string error = std::string("The field '") + name + "' must be a list of text.";
  if (!tags.is_array()) throw ApiError(422, error);
  std::vector<std::string> out;
  for (auto& t : tags) {
    if (!t.is_string()) throw ApiError(422, error);
    std::string tag = utf8::trim(t.get<std::string>());
    if (tag.empty() || utf8::length(tag) > 20)
      throw ApiError(422, "Each personality tag must have between 1 and 20 characters.");
    // Duplicates go before the count is checked and the first occurrence keeps its place: ["a",
    // "b", " a", "c"] becomes a, b, c and passes the limit of three.
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  }
  if (out.size() > kMaxPersonalityTags) throw ApiError(422, "A companion has at most three personality tags.");
  return out;
}

ChatProfile parse_profile(const json& p) {
  if (!p.is_object()) throw ApiError(422, "The field 'profile' must be an object.");
  ChatProfile out;
  if (const json* id = member(p, "companion_id")) {
    // Numbers that cannot be an id, such as 0, -3 or 1.5, match none of the three branches and set
    // nothing. The text "12" gives 12 and "abc" gives nullopt, while true or a list is a 422.
    if (id->is_number_integer() && id->get<int64_t>() > 0) out.companion_id = id->get<int64_t>();
    else if (id->is_string()) out.companion_id = parse_id(id->get<std::string>());
    else if (!id->is_number()) throw ApiError(422, "The field 'companion_id' must be a number or text.");
  }
  out.name = short_text(p, "name", kMaxCompanionName);
  out.user_display_name = short_text(p, "user_display_name", kMaxCompanionName);
  if (const json* tags = member(p, "personality_tags")) out.personality_tags = personality_tags(*tags, "personality_tags");
  // Values this backend does not know leave the stored ones in force.
  if (auto mode = short_text(p, "interaction_mode", 16); mode && is_interaction_mode(*mode)) out.interaction_mode = mode;
  // Only a short unknown word is skipped: a mode that is not text, or is longer than 16 code
  // points, still fails in short_text with a 422.
  if (auto mode = short_text(p, "proactive_mode", 16); mode && is_proactive_mode(*mode)) out.proactive_mode = mode;
  return out;
}

// A list of the window's memories; entries with empty content are left out.
std::vector<ClientMemory> client_memories(const json& list, const char* name) {
  const std::string error =
      std::string("The field '") + name + "' must be a list of memories with an id, a content and a scope.";
  if (!list.is_array()) throw ApiError(422, error);
  std::vector<ClientMemory> out;
  for (auto& m : list) {
    if (!m.is_object()) throw ApiError(422, error);
    ClientMemory c;
    c.id = text_field(m, "id");
    if (!is_client_memory_id(c.id))
      throw ApiError(422, "A memory id must be 1 to 64 letters, digits, '-', '_', '.' or '~', not only digits.");
    c.content = utf8::trim(text_field(m, "content"));
    c.scope = text_field(m, "scope");
    if (!is_memory_scope(c.scope))
      throw ApiError(422, "A memory's scope must be one of long_term, preference or short_term.");
    if (const json* e = member(m, "explicit")) {
      if (!e->is_boolean()) throw ApiError(422, "A memory's 'explicit' must be true or false.");
      c.is_explicit = e->get<bool>();
    }
    // The emptiness test comes last, so an entry with blank content must still have a valid id and
    // scope, or the whole request is refused.
    if (!c.content.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

NewCompanion parse_new_companion(const json& body) {
  NewCompanion c;
  c.name = utf8::trim(text_field(body, "name"));
  // The name is trimmed before this test, so a name of spaces counts as empty.
  if (c.name.empty()) throw ApiError(422, "The companion's name must not be empty.");
  if (utf8::length(c.name) > kMaxCompanionName)
    throw ApiError(422, "The companion's name must have at most 20 characters.");
  c.character_type = text_field(body, "character_type");
  if (!is_model_key(c.character_type)) throw ApiError(422, "The field 'character_type' must be a model key.");
  if (const json* tags = member(body, "personality_tags")) c.personality_tags = personality_tags(*tags, "personality_tags");
  c.interaction_mode = text_field(body, "interaction_mode");
  // Unlike in parse_profile, an unknown mode is an error, because a new companion has no stored
  // mode to fall back on.
  if (!is_interaction_mode(c.interaction_mode))
    throw ApiError(422, "The field 'interaction_mode' must be one of work, daily, quiet or sleep.");
  return c;
}

bool is_proactive_mode(std::string_view m) { return mode_text(kProactiveModes, m).has_value(); }
bool is_memory_scope(std::string_view s) { return s == "long_term" || s == "preference" || s == "short_term"; }

bool is_client_memory_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  bool only_digits = true;
  for (char c : id) {
    bool digit = c >= '0' && c <= '9';
    bool ok = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
    // Stays true while the characters so far are digits: "123" is refused at the end, "12a" and
    // "1-2" pass. This keeps a window's ids apart from the numeric ones that parse_id accepts.
    only_digits = only_digits && digit;
  }
  return !only_digits;
}

ChatRequest parse_chat_request(const json& body) {
  ChatRequest r;
  r.message = text_field(body, "message");
  // Trimming serves this test alone; the message keeps its own leading and trailing white space.
  if (utf8::trim(r.message).empty()) throw ApiError(422, "The message must not be empty.");
  if (const json* ctx = member(body, "context")) {
    if (!ctx->is_array()) throw ApiError(422, "The field 'context' must be a list of messages.");
    // One bad entry refuses the whole request; entries keep the order in which they were sent.
    for (auto& m : *ctx) {
      if (!m.is_object()) throw ApiError(422, "Each context entry must be an object with a role and a content.");
      ChatMessage msg;
      msg.role = text_field(m, "role");
      if (msg.role != "user" && msg.role != "assistant" && msg.role != "system")
        throw ApiError(422, "A context entry's role must be user, assistant or system.");
      msg.content = text_field(m, "content");
      // A timestamp that is not text is ignored rather than refused.
      if (auto ts = m.find("timestamp"); ts != m.end() && ts->is_string()) msg.timestamp = ts->get<std::string>();
      // An absent kind reads as "" and so means an ordinary message, as does any other text; a
      // kind that is not text is a 422.
      msg.memory = text_field(m, "kind", false) == "memory";
      r.context.push_back(std::move(msg));
    }
  }
  if (const json* p = member(body, "profile")) r.profile = parse_profile(*p);
  if (const json* m = member(body, "memories")) r.memories = client_memories(*m, "memories");
  if (const json* m = member(body, "remember")) r.remember = client_memories(*m, "remember");
  return r;
}

namespace {
// With `required` false, a missing or blank name comes back as "", which import_model replaces
// with the name suggested by the source.
std::string model_name(const json& body, bool required) {
  std::string name = utf8::trim(text_field(body, "name", required));
  if (required && name.empty()) throw ApiError(422, "模型名称不能为空。");
  // Counted in code points, so 64 Chinese characters fit although they take 192 bytes in UTF-8.
  if (utf8::length(name) > 64) throw ApiError(422, "模型名称最多 64 个字。");
  // Where char is signed, the bytes of a multi-byte UTF-8 character are negative. Without the cast
  // they would compare below 0x20 and Chinese names would be refused.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) throw ApiError(422, "模型名称不能包含控制字符。");
  return name;
}
}  // namespace

ImportRequest parse_import_request(const json& body) {
  ImportRequest r;
  r.name = model_name(body, false);
  r.model_path = utf8::trim(text_field(body, "model_path"));
  if (r.model_path.empty()) throw ApiError(422, "The field 'model_path' must not be empty.");
  return r;
}

std::string parse_rename_model_request(const json& body) { return model_name(body, true); }

// The key is returned as sent, without trimming; whether the catalog has it is not decided here.
std::string parse_install_request(const json& body) {
  std::string key = text_field(body, "model_key");
  if (key.empty()) throw ApiError(422, "The field 'model_key' must not be empty.");
  return key;
}

DataDirRequest parse_data_dir_request(const json& body) {
  DataDirRequest r;
  r.data_dir = utf8::trim(text_field(body, "data_dir"));
  if (r.data_dir.empty()) throw ApiError(422, "The field 'data_dir' must not be empty.");
  auto m = body.find("migrate_existing");
  // An absent or null member leaves the default of DataDirRequest in place, which is true.
  if (m != body.end() && !m->is_null()) {
    if (!m->is_boolean()) throw ApiError(422, "The field 'migrate_existing' must be true or false.");
    r.migrate_existing = m->get<bool>();
  }
  return r;
}

std::optional<int64_t> parse_id(std::string_view t) {
  // Eighteen digits reach at most 999999999999999999, below the int64_t maximum of about 9.2e18,
  // so the sum below cannot overflow.
  if (t.empty() || t.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "42", v goes from 0 to 4 and then to 4 * 10 + 2 = 42. Leading zeros are harmless: "007"
    // gives 7.
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

int parse_limit(const std::optional<std::string>& text, int fallback, int max) {
  if (!text) return fallback;
  auto v = parse_id(*text);
  // The range is checked before the cast, so the narrowing to int loses nothing. With a max of
  // 100, "100" passes while "101", "0" and "" are refused; the fallback is returned without this
  // check.
  if (!v || *v > max) throw ApiError(422, "The 'limit' must be a whole number from 1 to " + std::to_string(max) + ".");
  return static_cast<int>(*v);
}

}  // namespace nuvolet::backend
