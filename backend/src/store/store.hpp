// The backend's SQLite store: companions (at most one active), conversation history, memories,
// imported models and a few settings. Every method is safe to call from several threads.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/records.hpp"
#include "store/sqlite_db.hpp"

namespace nuvolet::backend {

struct Recall {
  std::vector<ChatMessage> messages;    // earlier messages sharing terms with the query, best first
  std::vector<MemoryRecord> memories;   // memories sharing terms with the query, best first
};

class Store {
 public:
  static constexpr const char* kFileName = "nuvolet.db";
  explicit Store(const std::filesystem::path& data_dir);

  std::vector<CompanionProfile> companions();
  std::optional<CompanionProfile> active_companion();
  std::optional<CompanionProfile> companion(int64_t id);
  // The first companion created becomes the active one.
  CompanionProfile create_companion(const NewCompanion& c, const std::string& now);
  bool activate_companion(int64_t id);

  // Stores one user message and the reply, with the memories the window took from the message
  // (keyed by the window's id; an id that was forgotten is not stored again). `error`: the reply
  // failed; it is kept on the reply when part of one arrived (`reply` not empty), else on the
  // user's message.
  void append_exchange(const std::string& user_text, const std::string& user_time, const std::string& reply,
                       const std::string& reply_time, const std::vector<ClientMemory>& remember,
                       const std::optional<MessageError>& error = std::nullopt);
  std::vector<ChatMessage> history(int limit);  // the last `limit` messages, oldest first
  // Newest first; like recall, it leaves out messages that state a forgotten fact.
  std::vector<ChatMessage> user_messages_since(const std::string& since);

  std::vector<MemoryRecord> memories();  // newest first
  // Deletes by the backend's id; the window's id it carried is remembered as forgotten.
  bool delete_memory(int64_t id, const std::string& now);
  // Deletes by the window's id and remembers the id as forgotten, also when no memory had it.
  bool forget_memory(const std::string& client_id, const std::string& now);
  bool forgotten(const std::string& client_id);

  Recall recall(const std::string& query, int limit, int64_t skip_latest_messages = 0);

  std::vector<ImportedModel> imported_models();
  std::optional<ImportedModel> imported_model(int64_t id);
  std::optional<ImportedModel> imported_model_by_folder(const std::string& folder);
  // Inserts a record; `folder_for_id` names the folder from the new id and `commit_files` moves
  // the files there; the record is kept only when that succeeds.
  ImportedModel add_imported_model(const std::string& name, const std::string& source, const std::string& now,
                                   const std::function<std::string(int64_t)>& folder_for_id,
                                   const std::function<std::string(const std::string& folder)>& commit_files);
  std::optional<ImportedModel> rename_imported_model(int64_t id, const std::string& name);
  // Deletes the record; companions that showed it take `fallback_type`. Returns the deleted record
  // and the ids of those companions, or nullopt when no record has the id.
  std::optional<std::pair<ImportedModel, std::vector<int64_t>>> delete_imported_model(int64_t id,
                                                                                      const std::string& fallback_type);

  std::optional<std::string> setting(const std::string& key);
  void set_setting(const std::string& key, const std::string& value);

  void checkpoint();

 private:
  void migrate_schema();
  void add_memory_locked(const ClientMemory& memory, const std::string& now);
  bool forgotten_locked(const std::string& client_id);
  // Tells whether a text states a fact of a deleted memory.
  std::function<bool(const std::string&)> forgotten_fact_finder_locked();
  bool delete_memory_locked(const char* where, const std::function<void(db::Statement&)>& bind, const std::string& now);

  std::mutex mutex_;
  db::Database db_;
};

}  // namespace nuvolet::backend
