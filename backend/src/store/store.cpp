/*
 * Keeps companions, chat messages, memories, imported models and settings in one SQLite database
 * and turns its rows into records. Steps shared by methods that take mutex_ sit in _locked
 * helpers, which expect it to be held. Changes that span several statements run in a transaction,
 * which rolls back on an early return or exception. Messages and memories are stored as text and
 * again as search terms under the same row id, and recall() joins the two. A deleted memory is
 * recorded as forgotten: its client id is not stored again, and recall() and user_messages_since()
 * leave out messages containing its text.
 */
#include "store/store.hpp"

#include "memory/text_search.hpp"

namespace nuvolet::backend {

using nlohmann::json;

namespace {

// The fts5 tables hold their own terms and have no triggers, so an insert or delete in messages or
// memories must be repeated there under the same id. The partial index companions_one_active lets
// at most one row have is_active = 1.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS companions(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  character_type TEXT NOT NULL,
  personality_tags TEXT NOT NULL,
  interaction_mode TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS companions_one_active ON companions(is_active) WHERE is_active = 1;
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  role TEXT NOT NULL CHECK(role IN ('user', 'assistant')),
  content TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(terms, tokenize = 'unicode61 remove_diacritics 0');
CREATE TABLE IF NOT EXISTS memories(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  content TEXT NOT NULL,
  scope TEXT NOT NULL,
  created_at TEXT NOT NULL,
  client_id TEXT,
  UNIQUE(content, scope));
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(terms, tokenize = 'unicode61 remove_diacritics 0');
CREATE TABLE IF NOT EXISTS imported_models(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  folder TEXT NOT NULL UNIQUE,
  model_file TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at TEXT NOT NULL);
)SQL";

// Version 2: memories carry the window's id; forgotten ids are kept so that nothing brings them back.
const char* kSchemaV2 = R"SQL(
CREATE UNIQUE INDEX IF NOT EXISTS memories_client_id ON memories(client_id) WHERE client_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS forgotten_memories(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  client_id TEXT UNIQUE,
  content TEXT,
  forgotten_at TEXT NOT NULL);
PRAGMA user_version = 2;
)SQL";

// Version 3: a message whose reply failed keeps why (the kind and the sentence shown).
const char* kSchemaV3 = "PRAGMA user_version = 3;";

// SQLite's ADD COLUMN has no IF NOT EXISTS, hence this check. The table name is joined into the
// SQL text, so it must be a fixed name; the column name is bound.
bool has_column(db::Database& db, const char* table, const char* column) {
  auto s = db.prepare(std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?");
  s.bind(1, column);
  return s.step();
}

// read_memory reads these by position, so a new order must be matched there and in recall(), which
// writes the list out with a table prefix.
constexpr const char* kMemoryColumns = "id, content, scope, created_at, client_id";

MemoryRecord read_memory(db::Statement& s) {
  MemoryRecord m{s.column_int(0), s.column_text(1), s.column_text(2), s.column_text(3), std::nullopt};
  if (!s.column_is_null(4)) m.client_id = s.column_text(4);
  return m;
}

CompanionProfile read_companion(db::Statement& s) {
  CompanionProfile c;
  c.id = s.column_int(0);
  c.name = s.column_text(1);
  c.character_type = s.column_text(2);
  // With exceptions off, broken text parses to a discarded value, which is not an array and leaves
  // the tags empty. Entries that are not strings are skipped: ["calm", 3, "kind"] gives calm and
  // kind.
  auto tags = json::parse(s.column_text(3), nullptr, false);
  if (tags.is_array())
    for (auto& t : tags)
      if (t.is_string()) c.personality_tags.push_back(t.get<std::string>());
  c.interaction_mode = s.column_text(4);
  c.is_active = s.column_int(5) != 0;
  return c;
}

ImportedModel read_imported(db::Statement& s) {
  ImportedModel m;
  m.id = s.column_int(0);
  m.name = s.column_text(1);
  m.folder = s.column_text(2);
  m.model_path = "/live2d/imported/" + m.folder + "/" + s.column_text(3);
  m.source = s.column_text(4);
  return m;
}

}  // namespace

Store::Store(const std::filesystem::path& data_dir) : db_(data_dir / kFileName) { migrate_schema(); }

// Runs on every open without reading the stored version: each step checks for itself whether its
// table, index or column exists. Schema changes and user_version belong to the transaction, so a
// failure part way leaves the database as it was.
void Store::migrate_schema() {
  std::lock_guard lock(mutex_);
  db::Transaction tx(db_);
  db_.exec(kSchema);
  // Must come before kSchemaV2, whose index on client_id would fail on an older memories table
  // without that column.
  if (!has_column(db_, "memories", "client_id")) db_.exec("ALTER TABLE memories ADD COLUMN client_id TEXT");
  db_.exec(kSchemaV2);
  // kSchema creates messages without the error columns, so a new database gets them here too.
  if (!has_column(db_, "messages", "error_kind")) db_.exec("ALTER TABLE messages ADD COLUMN error_kind TEXT");
  if (!has_column(db_, "messages", "error_detail")) db_.exec("ALTER TABLE messages ADD COLUMN error_detail TEXT");
  db_.exec(kSchemaV3);
  tx.commit();
}

std::vector<CompanionProfile> Store::companions() {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(
      "SELECT id, name, character_type, personality_tags, interaction_mode, is_active FROM companions ORDER BY id");
  std::vector<CompanionProfile> out;
  while (s.step()) out.push_back(read_companion(s));
  return out;
}

std::optional<CompanionProfile> Store::active_companion() {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(
      "SELECT id, name, character_type, personality_tags, interaction_mode, is_active FROM companions "
      "WHERE is_active = 1");
  if (s.step()) return read_companion(s);
  return std::nullopt;
}

std::optional<CompanionProfile> Store::companion(int64_t id) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(
      "SELECT id, name, character_type, personality_tags, interaction_mode, is_active FROM companions WHERE id = ?");
  s.bind(1, id);
  if (s.step()) return read_companion(s);
  return std::nullopt;
}

CompanionProfile Store::create_companion(const NewCompanion& c, const std::string& now) {
  std::lock_guard lock(mutex_);
  db::Transaction tx(db_);
  // A companion created while none is active becomes the active one.
  bool any_active = false;
  {
    auto s = db_.prepare("SELECT 1 FROM companions WHERE is_active = 1");
    any_active = s.step();
  }
  {
    auto s = db_.prepare(
        "INSERT INTO companions(name, character_type, personality_tags, interaction_mode, is_active, created_at) "
        "VALUES(?, ?, ?, ?, ?, ?)");
    s.bind(1, c.name).bind(2, c.character_type).bind(3, json(c.personality_tags).dump());
    s.bind(4, c.interaction_mode).bind(5, int64_t{any_active ? 0 : 1}).bind(6, now);
    s.run();
  }
  CompanionProfile out{db_.last_insert_id(), c.name, c.character_type, c.personality_tags, c.interaction_mode,
                       !any_active};
  tx.commit();
  return out;
}

bool Store::activate_companion(int64_t id) {
  std::lock_guard lock(mutex_);
  db::Transaction tx(db_);
  {
    auto s = db_.prepare("SELECT 1 FROM companions WHERE id = ?");
    s.bind(1, id);
    if (!s.step()) return false;
  }
  // The old one is switched off first: the unique index is checked as rows are written, so a
  // second active row would fail even inside the transaction.
  db_.prepare("UPDATE companions SET is_active = 0 WHERE is_active = 1 AND id <> ?").bind(1, id).run();
  db_.prepare("UPDATE companions SET is_active = 1 WHERE id = ?").bind(1, id).run();
  tx.commit();
  return true;
}

// Stores the whole exchange or none of it. An error goes on one row: with an empty reply it sits
// on the user's message and no assistant row is written; with a partial reply such as "Hel" it
// sits on the assistant row.
void Store::append_exchange(const std::string& user_text, const std::string& user_time, const std::string& reply,
                            const std::string& reply_time, const std::vector<ClientMemory>& remember,
                            const std::optional<MessageError>& error) {
  std::lock_guard lock(mutex_);
  db::Transaction tx(db_);
  auto add = [&](const char* role, const std::string& text, const std::string& time, bool failed) {
    auto s = db_.prepare("INSERT INTO messages(role, content, created_at, error_kind, error_detail) VALUES(?, ?, ?, ?, ?)");
    s.bind(1, role).bind(2, text).bind(3, time);
    if (failed) s.bind(4, error->kind).bind(5, error->detail);
    else s.bind_null(4).bind_null(5);
    s.run();
    // Taken before the index insert below, which is an insert of its own and may change the last
    // row id.
    int64_t id = db_.last_insert_id();
    db_.prepare("INSERT INTO messages_fts(rowid, terms) VALUES(?, ?)").bind(1, id).bind(2, search::index_text(text)).run();
  };
  add("user", user_text, user_time, error && reply.empty());
  if (!reply.empty()) add("assistant", reply, reply_time, error.has_value());
  for (auto& m : remember) add_memory_locked(m, user_time);
  tx.commit();
}

bool Store::forgotten_locked(const std::string& client_id) {
  auto s = db_.prepare("SELECT 1 FROM forgotten_memories WHERE client_id = ?");
  s.bind(1, client_id);
  return s.step();
}

// Works in a fixed order: a forgotten id is refused, a known id is left as it is, a row with the
// same text and scope but no id takes this one, and only then is a new row tried. The caller holds
// mutex_ and an open transaction.
void Store::add_memory_locked(const ClientMemory& m, const std::string& now) {
  if (forgotten_locked(m.id)) return;
  {
    auto s = db_.prepare("SELECT 1 FROM memories WHERE client_id = ?");
    s.bind(1, m.id);
    if (s.step()) return;
  }
  // The same fact kept before without the window's id takes this id.
  db_.prepare("UPDATE memories SET client_id = ? WHERE content = ? AND scope = ? AND client_id IS NULL")
      .bind(1, m.id)
      .bind(2, m.content)
      .bind(3, m.scope)
      .run();
  if (db_.changes() > 0) return;
  auto s = db_.prepare("INSERT OR IGNORE INTO memories(content, scope, created_at, client_id) VALUES(?, ?, ?, ?)");
  s.bind(1, m.content).bind(2, m.scope).bind(3, now).bind(4, m.id).run();
  // The insert is ignored when another id already holds this text and scope. last_insert_id()
  // would then return an earlier insert's id, and the terms would go under the wrong row.
  if (db_.changes() == 0) return;
  int64_t id = db_.last_insert_id();
  db_.prepare("INSERT INTO memories_fts(rowid, terms) VALUES(?, ?)").bind(1, id).bind(2, search::index_text(m.content)).run();
}

// The inner query takes the newest rows and the outer one restores their order: of ids 1 to 50,
// limit 20 returns 31 to 50, oldest first.
std::vector<ChatMessage> Store::history(int limit) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(
      "SELECT role, content, created_at, error_kind, error_detail FROM (SELECT id, role, content, created_at, "
      "error_kind, error_detail FROM messages ORDER BY id DESC LIMIT ?) ORDER BY id");
  s.bind(1, int64_t{limit});
  std::vector<ChatMessage> out;
  while (s.step()) {
    ChatMessage m{s.column_text(0), s.column_text(1), s.column_text(2), false, std::nullopt};
    if (!s.column_is_null(3)) m.error = MessageError{s.column_text(3), s.column_text(4)};
    out.push_back(std::move(m));
  }
  return out;
}

// Returns the newest first. The 200-row cap applies before messages with forgotten facts are
// dropped, so fewer may come back. Times are compared as text, so `since` must have the same form
// as the stored ones.
std::vector<ChatMessage> Store::user_messages_since(const std::string& since) {
  std::lock_guard lock(mutex_);
  auto says_forgotten = forgotten_fact_finder_locked();
  auto s = db_.prepare(
      "SELECT role, content, created_at FROM messages WHERE role = 'user' AND created_at >= ? "
      "ORDER BY id DESC LIMIT 200");
  s.bind(1, since);
  std::vector<ChatMessage> out;
  while (s.step()) {
    ChatMessage m{s.column_text(0), s.column_text(1), s.column_text(2), false, std::nullopt};
    if (!says_forgotten(m.content)) out.push_back(std::move(m));
  }
  return out;
}

// The returned test looks for a forgotten fact byte for byte: with "my cat is Momo" forgotten,
// "you know my cat is Momo" is caught but "my cat, Momo" is not. It owns a copy of the facts, so
// it does not see later changes.
std::function<bool(const std::string&)> Store::forgotten_fact_finder_locked() {
  std::vector<std::string> facts;
  // An empty fact would be found in every text and hide all messages, so it is left out.
  auto f = db_.prepare("SELECT content FROM forgotten_memories WHERE content IS NOT NULL AND content <> ''");
  while (f.step()) facts.push_back(f.column_text(0));
  return [facts = std::move(facts)](const std::string& text) {
    for (auto& fact : facts)
      if (text.find(fact) != std::string::npos) return true;
    return false;
  };
}

std::vector<MemoryRecord> Store::memories() {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare(std::string("SELECT ") + kMemoryColumns + " FROM memories ORDER BY id DESC");
  std::vector<MemoryRecord> out;
  while (s.step()) out.push_back(read_memory(s));
  return out;
}

// `where` is joined into the SQL, so it must be fixed text; `bind` fills its placeholder. The
// caller holds mutex_ and a transaction, because the row, its search terms and the forgotten entry
// have to change together.
bool Store::delete_memory_locked(const char* where, const std::function<void(db::Statement&)>& bind,
                                 const std::string& now) {
  std::optional<MemoryRecord> found;
  {
    auto s = db_.prepare(std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " + where);
    bind(s);
    if (s.step()) found = read_memory(s);
  }
  if (!found) return false;
  db_.prepare("DELETE FROM memories WHERE id = ?").bind(1, found->id).run();
  db_.prepare("DELETE FROM memories_fts WHERE rowid = ?").bind(1, found->id).run();
  // Without a client id the entry gets NULL, which UNIQUE allows many times; its content still
  // serves to filter messages.
  auto s = db_.prepare("INSERT OR IGNORE INTO forgotten_memories(client_id, content, forgotten_at) VALUES(?, ?, ?)");
  if (found->client_id) s.bind(1, *found->client_id);
  else s.bind_null(1);
  s.bind(2, found->content).bind(3, now).run();
  return true;
}

bool Store::delete_memory(int64_t id, const std::string& now) {
  std::lock_guard lock(mutex_);
  db::Transaction tx(db_);
  bool deleted = delete_memory_locked("id = ?", [&](db::Statement& s) { s.bind(1, id); }, now);
  tx.commit();
  return deleted;
}

// The result says whether a memory was there, but the id counts as forgotten either way. After a
// delete the second insert finds the id already listed and is ignored, so the entry with the
// content stays.
bool Store::forget_memory(const std::string& client_id, const std::string& now) {
  std::lock_guard lock(mutex_);
  db::Transaction tx(db_);
  bool deleted = delete_memory_locked("client_id = ?", [&](db::Statement& s) { s.bind(1, client_id); }, now);
  db_.prepare("INSERT OR IGNORE INTO forgotten_memories(client_id, forgotten_at) VALUES(?, ?)")
      .bind(1, client_id)
      .bind(2, now)
      .run();  // kept for an id this backend never had: a window's stale copy may still send it
  tx.commit();
  return deleted;
}

bool Store::forgotten(const std::string& client_id) {
  std::lock_guard lock(mutex_);
  return forgotten_locked(client_id);
}

// A query that gives no search terms returns empty before the database is touched. Messages and
// memories are ranked and limited separately, so up to `limit` of each can come back.
Recall Store::recall(const std::string& query, int limit, int64_t skip_latest_messages) {
  Recall out;
  std::string match = search::match_query(query);
  if (match.empty()) return out;
  std::lock_guard lock(mutex_);
  {
    auto says_forgotten = forgotten_fact_finder_locked();
    // The skip counts ids back from the newest: with highest id 120 and a skip of 10, only ids up
    // to 110 qualify. Four times the limit is fetched, 20 for a limit of 5, so that messages
    // dropped for a forgotten fact can be replaced. bm25 gives better matches lower numbers, so
    // ascending order puts them first.
    auto s = db_.prepare(
        "SELECT m.role, m.content, m.created_at FROM messages_fts f JOIN messages m ON m.id = f.rowid "
        "WHERE messages_fts MATCH ? AND m.id <= (SELECT COALESCE(MAX(id), 0) FROM messages) - ? "
        "ORDER BY bm25(messages_fts) LIMIT ?");
    s.bind(1, match).bind(2, skip_latest_messages).bind(3, int64_t{limit} * 4);
    while (s.step() && out.messages.size() < static_cast<size_t>(limit)) {
      ChatMessage m{s.column_text(0), s.column_text(1), s.column_text(2), false, std::nullopt};
      if (!says_forgotten(m.content)) out.messages.push_back(std::move(m));
    }
  }
  {
    auto s = db_.prepare(
        "SELECT m.id, m.content, m.scope, m.created_at, m.client_id FROM memories_fts f JOIN memories m ON m.id = f.rowid "
        "WHERE memories_fts MATCH ? ORDER BY bm25(memories_fts) LIMIT ?");
    s.bind(1, match).bind(2, int64_t{limit});
    while (s.step()) out.memories.push_back(read_memory(s));
  }
  return out;
}

std::vector<ImportedModel> Store::imported_models() {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare("SELECT id, name, folder, model_file, source FROM imported_models ORDER BY id");
  std::vector<ImportedModel> out;
  while (s.step()) out.push_back(read_imported(s));
  return out;
}

std::optional<ImportedModel> Store::imported_model(int64_t id) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare("SELECT id, name, folder, model_file, source FROM imported_models WHERE id = ?");
  s.bind(1, id);
  if (s.step()) return read_imported(s);
  return std::nullopt;
}

std::optional<ImportedModel> Store::imported_model_by_folder(const std::string& folder) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare("SELECT id, name, folder, model_file, source FROM imported_models WHERE folder = ?");
  s.bind(1, folder);
  if (s.step()) return read_imported(s);
  return std::nullopt;
}

// The folder name depends on the row id, so the row goes in first with a random temporary name
// that meets the UNIQUE rule, and is updated after commit_files returns. Both callbacks run with
// mutex_ held and the transaction open, so they hold up other callers and cannot begin a
// transaction on this connection. If either throws, the row is rolled back.
ImportedModel Store::add_imported_model(const std::string& name, const std::string& source, const std::string& now,
                                        const std::function<std::string(int64_t)>& folder_for_id,
                                        const std::function<std::string(const std::string&)>& commit_files) {
  std::lock_guard lock(mutex_);
  db::Transaction tx(db_);
  db_.prepare(
         "INSERT INTO imported_models(name, folder, model_file, source, created_at) "
         "VALUES(?, 'pending-' || hex(randomblob(8)), '', ?, ?)")
      .bind(1, name)
      .bind(2, source)
      .bind(3, now)
      .run();
  int64_t id = db_.last_insert_id();
  std::string folder = folder_for_id(id);
  std::string model_file = commit_files(folder);
  db_.prepare("UPDATE imported_models SET folder = ?, model_file = ? WHERE id = ?")
      .bind(1, folder)
      .bind(2, model_file)
      .bind(3, id)
      .run();
  tx.commit();
  return ImportedModel{id, name, "/live2d/imported/" + folder + "/" + model_file, folder, source};
}

std::optional<ImportedModel> Store::rename_imported_model(int64_t id, const std::string& name) {
  std::lock_guard lock(mutex_);
  db_.prepare("UPDATE imported_models SET name = ? WHERE id = ?").bind(1, name).bind(2, id).run();
  auto s = db_.prepare("SELECT id, name, folder, model_file, source FROM imported_models WHERE id = ?");
  s.bind(1, id);
  if (s.step()) return read_imported(s);
  return std::nullopt;
}

// Companions that used the model, with type "imported:7" for id 7, move to `fallback_type`, and
// their ids are returned with the deleted record. Only rows change here; the record still carries
// the folder name.
std::optional<std::pair<ImportedModel, std::vector<int64_t>>> Store::delete_imported_model(
    int64_t id, const std::string& fallback_type) {
  std::lock_guard lock(mutex_);
  db::Transaction tx(db_);
  auto s = db_.prepare("SELECT id, name, folder, model_file, source FROM imported_models WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  ImportedModel model = read_imported(s);
  std::string key = "imported:" + std::to_string(id);
  std::vector<int64_t> companions;
  // Collected before the UPDATE, after which these rows can no longer be found by the key.
  auto c = db_.prepare("SELECT id FROM companions WHERE character_type = ? ORDER BY id");
  c.bind(1, key);
  while (c.step()) companions.push_back(c.column_int(0));
  db_.prepare("UPDATE companions SET character_type = ? WHERE character_type = ?").bind(1, fallback_type).bind(2, key).run();
  db_.prepare("DELETE FROM imported_models WHERE id = ?").bind(1, id).run();
  tx.commit();
  return std::pair{model, companions};
}

// nullopt means the key has no row, which differs from a stored empty string.
std::optional<std::string> Store::setting(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto s = db_.prepare("SELECT value FROM settings WHERE key = ?");
  s.bind(1, key);
  if (s.step()) return s.column_text(0);
  return std::nullopt;
}

void Store::set_setting(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  db_.prepare("INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
      .bind(1, key)
      .bind(2, value)
      .run();
}

// Asks SQLite to fold the write-ahead log into the main file; move_data_dir calls it before
// copying the database.
void Store::checkpoint() {
  std::lock_guard lock(mutex_);
  db_.checkpoint();
}

}  // namespace nuvolet::backend
