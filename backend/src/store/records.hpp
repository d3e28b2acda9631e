// The backend's records and their JSON forms on the wire.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace nuvolet::backend {

struct CompanionProfile {
  int64_t id = 0;
  std::string name;
  std::string character_type;
  std::vector<std::string> personality_tags;
  std::string interaction_mode;
  bool is_active = false;
};

struct NewCompanion {
  std::string name;
  std::string character_type;
  std::vector<std::string> personality_tags;
  std::string interaction_mode;
};

// Why a reply failed: a kind of the AI service's failures and a sentence for the user.
struct MessageError {
  std::string kind;
  std::string detail;
  bool operator==(const MessageError&) const = default;
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;
  bool memory = false;  // the window's memory summary ("kind": "memory"), not conversation
  // A stored exchange whose reply failed: on the reply when part of it arrived (it was cut
  // off), else on the user's message.
  std::optional<MessageError> error;
};

// What the window shows now about the companion and the user; a member that is absent leaves the
// stored value in force.
struct ChatProfile {
  std::optional<int64_t> companion_id;
  std::optional<std::string> name;
  std::optional<std::string> user_display_name;  // "" = unknown
  std::optional<std::vector<std::string>> personality_tags;
  std::optional<std::string> interaction_mode;  // work, daily, quiet, sleep
  std::optional<std::string> proactive_mode;    // quiet, greet, remind
};

// A memory the window keeps, under the window's own id.
struct ClientMemory {
  std::string id;
  std::string content;
  std::string scope;  // "long_term", "preference" or "short_term"
  bool is_explicit = false;  // the user asked in so many words to be remembered
};

struct ChatRequest {
  std::string message;
  std::vector<ChatMessage> context;
  std::optional<ChatProfile> profile;
  std::optional<std::vector<ClientMemory>> memories;  // the window's memories, newest first
  std::vector<ClientMemory> remember;                 // what the window took from this message
};

struct MemoryRecord {
  int64_t id = 0;
  std::string content;
  std::string scope;
  std::string created_at;
  std::optional<std::string> client_id;  // the window's id for it
};

struct ImportedModel {
  int64_t id = 0;
  std::string name;
  std::string model_path;  // "/live2d/imported/{folder}/{file}.model3.json"
  std::string folder;      // folder name under <data>/live2d/imported
  std::string source;      // "catalog:{key}" or "path"
};

struct CatalogModel {
  std::string key;
  std::string name;
  std::string preview_path;
};

inline nlohmann::json to_json(const CompanionProfile& c) {
  return {{"id", c.id},
          {"name", c.name},
          {"character_type", c.character_type},
          {"personality_tags", c.personality_tags},
          {"interaction_mode", c.interaction_mode},
          {"is_active", c.is_active}};
}

inline nlohmann::json to_json(const ChatMessage& m) {
  nlohmann::json j = {{"role", m.role}, {"content", m.content}};
  if (m.timestamp) j["timestamp"] = *m.timestamp;
  if (m.error) j["error"] = {{"kind", m.error->kind}, {"detail", m.error->detail}};
  return j;
}

inline nlohmann::json to_json(const MemoryRecord& m) {
  nlohmann::json j = {{"id", m.id}, {"content", m.content}, {"scope", m.scope}, {"created_at", m.created_at}};
  if (m.client_id) j["client_id"] = *m.client_id;
  return j;
}

inline nlohmann::json to_json(const ImportedModel& m) {
  return {{"id", m.id}, {"name", m.name}, {"model_path", m.model_path}, {"source", m.source}};
}

inline nlohmann::json to_json(const CatalogModel& m) {
  return {{"key", m.key}, {"name", m.name}, {"preview_path", m.preview_path}};
}

}  // namespace nuvolet::backend
