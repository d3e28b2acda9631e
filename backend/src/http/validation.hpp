// Parses and checks outside input (request bodies, query values, path ids) into typed values.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace nuvolet::backend {

// An error answer: HTTP status and a one-sentence `detail`.
struct ApiError : std::runtime_error {
  ApiError(int status, std::string detail) : std::runtime_error(detail), status(status) {}
  int status;
};

inline constexpr size_t kMaxCompanionName = 20;
inline constexpr size_t kMaxPersonalityTags = 3;

bool is_interaction_mode(std::string_view mode);
bool is_proactive_mode(std::string_view mode);  // quiet, greet, remind
bool is_memory_scope(std::string_view scope);   // long_term, preference, short_term
// A window's memory id: 1 to 64 of [A-Za-z0-9-_.~], not only digits (those are the backend's ids).
bool is_client_memory_id(std::string_view id);
bool is_model_key(std::string_view key);  // format of a ModelKey: letters, digits, '_', '-', ':' (1..64)

// The body as a JSON object: 400 when it is not JSON, 422 when it is not an object.
nlohmann::json parse_json_object(const std::string& body);

NewCompanion parse_new_companion(const nlohmann::json& body);
// `message` and `context` as ever; `profile`, `memories` and `remember` when the window sends them.
ChatRequest parse_chat_request(const nlohmann::json& body);

struct ImportRequest {
  std::string name;        // empty: named after the folder or archive
  std::string model_path;  // a model3.json, a folder holding one, or a .zip archive
};
ImportRequest parse_import_request(const nlohmann::json& body);
std::string parse_rename_model_request(const nlohmann::json& body);  // the new name
std::string parse_install_request(const nlohmann::json& body);  // the catalog key

struct DataDirRequest {
  std::string data_dir;
  bool migrate_existing = true;
};
DataDirRequest parse_data_dir_request(const nlohmann::json& body);

// A positive decimal id of at most 18 digits, else nullopt.
std::optional<int64_t> parse_id(std::string_view text);
// `limit` query value: default when absent; 422 unless an integer in [1, max].
int parse_limit(const std::optional<std::string>& text, int fallback, int max);

}  // namespace nuvolet::backend
