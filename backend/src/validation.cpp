/*
 * Turns request text into the records the backend works with, and throws ApiError for what does
 * not fit: 400 for text that is not JSON, 422 for JSON of the wrong shape or with a wrong value. A
 * body goes through parse_json_object first, because the other body parsers look fields up by name
 * and need an object. They stop at the first problem, so a caller sees one message at a time. The
 * functions share no state.
 */
#include "validation.hpp"

#include <algorithm>

#include "utf8.hpp"

namespace nuvolet::backend {

using nlohmann::json;

namespace {

// A JSON null counts as absent, so a required field sent as null gets the "is required" message.
// An empty string passes here; callers that need content check for it themselves.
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

bool is_interaction_mode(std::string_view m) { return m == "work" || m == "daily" || m == "quiet" || m == "sleep"; }

// The size is in bytes, which equals characters here because only ASCII gets through: "cat:v2"
// passes, "cat/v2" and "cat.v2" do not.
bool is_model_key(std::string_view k) {
  if (k.empty() || k.size() > 64) return false;
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ':';
  });
}

json parse_json_object(const std::string& body) {
  // The false turns parser exceptions off; broken text comes back as a discarded value instead.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) throw ApiError(400, "The request body is not valid JSON.");
  if (!j.is_object()) throw ApiError(422, "The request body must be a JSON object.");
  return j;
}

NewCompanion parse_new_companion(const json& body) {
  NewCompanion c;
  c.name = utf8::trim(text_field(body, "name"));
  if (c.name.empty()) throw ApiError(422, "The companion's name must not be empty.");
  // Not size(), which counts bytes: a Chinese character takes three of them in UTF-8.
  if (utf8::length(c.name) > kMaxCompanionName)
    throw ApiError(422, "The companion's name must have at most 20 characters.");
  c.character_type = text_field(body, "character_type");
  if (!is_model_key(c.character_type)) throw ApiError(422, "The field 'character_type' must be a model key.");
  auto tags = body.find("personality_tags");
  if (tags != body.end() && !tags->is_null()) {
    if (!tags->is_array()) throw ApiError(422, "The field 'personality_tags' must be a list of text.");
    for (auto& t : *tags) {
      if (!t.is_string()) throw ApiError(422, "The field 'personality_tags' must be a list of text.");
      std::string tag = utf8::trim(t.get<std::string>());
      if (tag.empty() || utf8::length(tag) > 20)
        throw ApiError(422, "Each personality tag must have between 1 and 20 characters.");
      // Compared after trimming, so "kind" and " kind " are stored once, at the place of the
      // first.
      if (std::find(c.personality_tags.begin(), c.personality_tags.end(), tag) == c.personality_tags.end())
        c.personality_tags.push_back(tag);
    }
    // Checked after repeats are dropped: four entries with one repeat leave three and pass.
    if (c.personality_tags.size() > kMaxPersonalityTags)
      throw ApiError(422, "A companion has at most three personality tags.");
  }
  c.interaction_mode = text_field(body, "interaction_mode");
  if (!is_interaction_mode(c.interaction_mode))
    throw ApiError(422, "The field 'interaction_mode' must be one of work, daily, quiet or sleep.");
  return c;
}

ChatRequest parse_chat_request(const json& body) {
  ChatRequest r;
  r.message = text_field(body, "message");
  // Only the check trims; the message keeps its own spaces and line breaks.
  if (utf8::trim(r.message).empty()) throw ApiError(422, "The message must not be empty.");
  auto ctx = body.find("context");
  if (ctx == body.end() || ctx->is_null()) return r;
  if (!ctx->is_array()) throw ApiError(422, "The field 'context' must be a list of messages.");
  for (auto& m : *ctx) {
    if (!m.is_object()) throw ApiError(422, "Each context entry must be an object with a role and a content.");
    ChatMessage msg;
    msg.role = text_field(m, "role");
    if (msg.role != "user" && msg.role != "assistant" && msg.role != "system")
      throw ApiError(422, "A context entry's role must be user, assistant or system.");
    msg.content = text_field(m, "content");
    // A timestamp that is missing or not text is skipped rather than refused, unlike the role and
    // the content.
    if (auto ts = m.find("timestamp"); ts != m.end() && ts->is_string()) msg.timestamp = ts->get<std::string>();
    r.context.push_back(std::move(msg));
  }
  return r;
}

ImportRequest parse_import_request(const json& body) {
  ImportRequest r;
  r.name = utf8::trim(text_field(body, "name"));
  if (r.name.empty()) throw ApiError(422, "The model's name must not be empty.");
  if (utf8::length(r.name) > 64) throw ApiError(422, "The model's name must have at most 64 characters.");
  r.model_path = utf8::trim(text_field(body, "model_path"));
  if (r.model_path.empty()) throw ApiError(422, "The field 'model_path' must not be empty.");
  return r;
}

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
  if (m != body.end() && !m->is_null()) {
    if (!m->is_boolean()) throw ApiError(422, "The field 'migrate_existing' must be true or false.");
    r.migrate_existing = m->get<bool>();
  }
  return r;
}

std::optional<int64_t> parse_id(std::string_view t) {
  // At most 18 digits: the largest such number, 999999999999999999, is below the int64_t maximum
  // of about 9.2e18, so the loop cannot overflow.
  if (t.empty() || t.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "42", v goes from 0 to 4 to 42. Leading zeros are accepted, so "007" gives 7.
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

// The fallback is returned as it is, without a check against max. Text that is present must fit
// and is not clamped: with max 100, "100" gives 100, while "101", "0" and "" throw.
int parse_limit(const std::optional<std::string>& text, int fallback, int max) {
  if (!text) return fallback;
  auto v = parse_id(*text);
  if (!v || *v > max) throw ApiError(422, "The 'limit' must be a whole number from 1 to " + std::to_string(max) + ".");
  // The cast loses nothing, as the value is between 1 and max, itself an int.
  return static_cast<int>(*v);
}

}  // namespace nuvolet::backend
