#include "store/data_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "ai/key_store.hpp"
#include "models/model_files.hpp"
#include "models/previews.hpp"
#include "nuvolet/common/atomic_file.hpp"
#include "nuvolet/common/data_folder.hpp"
#include "nuvolet/common/system_error.hpp"
#include "store/sqlite_db.hpp"
#include "http/validation.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kStaging = ".nuvolet-incoming";
constexpr const char* kIncompleteMarker = ".nuvolet-incomplete";
// "keys" holds the API keys where the session has no Secret Service (key_store.hpp).
const char* const kFolders[] = {"live2d", "previews", "keys"};
// Every entry a move creates in the chosen folder besides its marker.
const char* const kMoveEntries[] = {kStaging, "nuvolet.db", "nuvolet.db-wal", "nuvolet.db-shm", "live2d", "previews", "keys"};

void write_file_durably(const fs::path& file, const std::string& text) {
  if (std::string why = common::write_file_atomically(file, text); !why.empty())
    throw std::runtime_error("cannot write " + file.string() + ": " + why);
}

void remove_file_durably(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) throw fs::filesystem_error("cannot remove", file, ec);
  int fd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw fs::filesystem_error("cannot open", file.parent_path(), std::error_code(errno, std::generic_category()));
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) throw fs::filesystem_error("cannot flush", file.parent_path(), std::error_code(errno, std::generic_category()));
}

std::map<std::string, uintmax_t> tree_sizes(const fs::path& root) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  if (fs::is_regular_file(root, ec)) return {{"", fs::file_size(root)}};
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = e.file_size();
  return out;
}

std::map<std::string, int64_t> row_counts(const fs::path& db_file) {
  db::Database db(db_file);
  auto ok = db.prepare("PRAGMA integrity_check");
  if (!ok.step() || ok.column_text(0) != "ok") throw std::runtime_error("the copied database fails its integrity check");
  std::map<std::string, int64_t> out;
  // fixed table names, no outside input
  const std::pair<const char*, const char*> queries[] = {
      {"companions", "SELECT COUNT(*) FROM companions"},
      {"messages", "SELECT COUNT(*) FROM messages"},
      {"memories", "SELECT COUNT(*) FROM memories"},
      {"imported_models", "SELECT COUNT(*) FROM imported_models"}};
  for (auto& [name, sql] : queries) {
    auto s = db.prepare(sql);
    s.step();
    out[name] = s.column_int(0);
  }
  return out;
}

// What of a data folder's live2d/, previews/ and keys/ the service made and a move carries, relative to
// the folder: each imported model's folder, as the database names them, and each preview picture
// we drew. Anything else there is the user's (a folder chosen without moving may hold their own
// "live2d" or "previews"), and is neither copied nor removed.
std::vector<fs::path> owned_entries(Store& store, const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& model : store.imported_models()) {
    fs::path folder = fs::path("live2d") / "imported" / model.folder;
    if (is_single_name(model.folder) && fs::exists(fs::symlink_status(dir / folder, ec))) out.push_back(folder);
  }
  for (auto& entry : fs::directory_iterator(dir / "previews", ec)) {
    std::string name = entry.path().filename().string();
    if (Previews::is_picture_file(name) && entry.is_regular_file(ec)) out.push_back(fs::path("previews") / name);
  }
  // The API keys kept in a file where the session has no Secret Service.
  if (fs::path keys = fs::relative(key_file(dir), dir); fs::is_regular_file(fs::symlink_status(dir / keys, ec))) out.push_back(keys);
  std::sort(out.begin(), out.end());
  return out;
}

// Removes the data of the old place after a move: its database and what it owned; the folders
// that held those go too when nothing else is left in them.
void remove_data_entries(const fs::path& dir, const std::vector<fs::path>& owned) {
  std::error_code ec;
  for (const char* f : {Store::kFileName, "nuvolet.db-wal", "nuvolet.db-shm"}) fs::remove(dir / f, ec);
  for (auto& entry : owned) fs::remove_all(dir / entry, ec);
  for (const char* folder : {"live2d/imported", "live2d", "previews", "keys"}) fs::remove(dir / folder, ec);  // only when empty
}

// The entries of the chosen folder that an earlier, interrupted move of ours created, as its
// marker lists them. A marker of another form (an older version's) lists none: nothing is removed
// on its word.
std::vector<std::string> entries_created_by_earlier_move(const fs::path& target) {
  std::ifstream in(target / kIncompleteMarker);
  if (!in) return {};
  std::stringstream buf;
  buf << in.rdbuf();
  json j = json::parse(buf.str(), nullptr, false);
  std::vector<std::string> out;
  if (!j.is_object() || !j.contains("created") || !j["created"].is_array()) return out;
  for (auto& e : j["created"])
    for (const char* known : kMoveEntries)
      if (e.is_string() && e.get<std::string>() == known) out.push_back(known);
  return out;
}

// The folders that creating `target` makes, deepest first (none when it exists).
std::vector<fs::path> missing_folders(const fs::path& target) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::path p = target; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    out.push_back(p);
    if (p == p.parent_path()) break;
  }
  return out;
}

// An empty database file that only the user may read: SQLite gives its journal files the same mode.
void create_private_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string() + ": " + common::system_error_text(errno));
  ::close(fd);
}

fs::path normal_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path w = fs::weakly_canonical(p, ec);
  return (ec ? p : w).lexically_normal();
}

bool is_same_or_inside(const fs::path& root, const fs::path& p) {
  auto r = normal_absolute(root), c = normal_absolute(p);
  auto [ri, ci] = std::mismatch(r.begin(), r.end(), c.begin(), c.end());
  return ri == r.end();
}

void set_pointer(const fs::path& home, const fs::path& data_dir) {
  std::error_code ec;
  if (normal_absolute(home) == normal_absolute(data_dir)) {
    fs::remove(home / kPointerFile, ec);
    return;
  }
  fs::create_directories(home, ec);
  write_file_durably(home / kPointerFile, json{{"data_dir", data_dir.string()}}.dump());
}

}  // namespace

std::optional<fs::path> default_home(std::string* error) {
  common::DataFolder folder = common::locate_data_folder();
  if (!folder.ok) {
    if (error) *error = folder.error;
    return std::nullopt;
  }
  return folder.path / "backend";
}

fs::path resolve_data_dir(const fs::path& home) {
  std::ifstream in(home / kPointerFile);
  if (!in) return home;
  std::stringstream buf;
  buf << in.rdbuf();
  json j = json::parse(buf.str(), nullptr, false);
  if (!j.is_object() || !j.contains("data_dir") || !j["data_dir"].is_string()) {
    std::cerr << "nuvolet-backend: ignoring unreadable " << (home / kPointerFile) << "\n";
    return home;
  }
  fs::path dir = j["data_dir"].get<std::string>();
  std::error_code ec;
  if (!dir.is_absolute() || !fs::is_directory(dir, ec)) {
    std::cerr << "nuvolet-backend: the data directory " << dir << " is missing; using " << home << "\n";
    return home;
  }
  return dir;
}

void claim_data_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir / kIncompleteMarker, ec))) return;
  try {
    for (auto& entry : entries_created_by_earlier_move(dir))
      if (entry == std::string(kStaging)) fs::remove_all(dir / kStaging, ec);  // the rest is the data now in use
    remove_file_durably(dir / kIncompleteMarker);
  } catch (const std::exception& e) {
    std::cerr << "nuvolet-backend: could not clear the incomplete-move marker in " << dir << ": " << e.what() << "\n";
  }
}

fs::path move_data_dir(Workspace& workspace, const fs::path& home, const fs::path& requested, bool migrate_existing,
                       const MigrationHook& hook) {
  auto step = [&](std::string_view name) {
    if (hook) hook(name);
  };
  if (!requested.is_absolute()) throw ApiError(422, "The data directory must be an absolute path.");
  for (auto& part : requested)
    if (part == "..") throw ApiError(422, "The data directory must not contain '..'.");
  fs::path target = normal_absolute(requested);
  if (target.filename().empty()) target = target.parent_path();

  return workspace.exclusive([&](std::unique_ptr<Store>& store, fs::path& current) -> fs::path {
    if (normal_absolute(current) == target) return current;
    if (is_same_or_inside(current, target))
      throw ApiError(422, "The new data directory must not lie inside the current one.");
    const std::vector<fs::path> made_folders = missing_folders(target);
    std::error_code ec;
    if (common::create_private_folders(target) || !fs::is_directory(target, ec))
      throw ApiError(422, "The data directory cannot be created.");
    // Puts the chosen folder back as it was: the folders made for it go again when left empty.
    auto remove_made_folders = [&] {
      std::error_code ignored;
      for (auto& folder : made_folders) fs::remove(folder, ignored);
    };
    {
      std::string probe = (target / ".nuvolet-write-test-XXXXXX").string();
      int fd = ::mkostemp(probe.data(), O_CLOEXEC);
      bool writable = fd >= 0 && ::write(fd, "ok", 2) == 2;
      if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
      }
      if (!writable) {
        remove_made_folders();
        throw ApiError(422, "The data directory is not writable.");
      }
    }

    if (!migrate_existing) {
      claim_data_dir(target);
      auto fresh = std::make_unique<Store>(target);
      set_pointer(home, target);
      store = std::move(fresh);
      current = target;
      return current;
    }

    // Only what a move of ours created is ever removed here. An entry of the chosen folder that
    // the move would need (the user's own "live2d" folder in ~/Documents, say) refuses the move.
    const std::vector<std::string> ours = entries_created_by_earlier_move(target);
    for (const char* entry : kMoveEntries) {
      if (!fs::exists(fs::symlink_status(target / entry, ec)) ||
          std::find(ours.begin(), ours.end(), entry) != ours.end())
        continue;
      remove_made_folders();
      if (std::string_view(entry).rfind("nuvolet.db", 0) == 0)
        throw ApiError(409, "The chosen folder already holds Nuvolet data; choose an empty folder.");
      throw ApiError(409, "The chosen folder already holds an entry named '" + std::string(entry) +
                              "'; choose an empty folder, or make a new folder for Nuvolet inside it.");
    }
    for (auto& entry : ours) fs::remove_all(target / entry, ec);  // left by an interrupted move of ours

    // From here on every entry of kMoveEntries in the chosen folder is ours, and the marker says so
    // until the new place is in use, so a later try may clear them away after a crash.
    fs::path staging = target / kStaging;
    const std::vector<fs::path> owned = owned_entries(*store, current);
    bool switched = false;
    try {
      json created = json::array();
      for (const char* entry : kMoveEntries) created.push_back(entry);
      write_file_durably(target / kIncompleteMarker, json{{"created", created}}.dump() + "\n");
      if (auto folder_error = common::create_private_folders(staging))
        throw fs::filesystem_error("cannot create", staging, folder_error);
      step("staged");

      store->checkpoint();
      {
        // A consistent copy of the database, made by SQLite itself.
        create_private_file(staging / Store::kFileName);
        db::Database source(current / Store::kFileName);
        auto s = source.prepare("VACUUM INTO ?");
        s.bind(1, (staging / Store::kFileName).string());
        s.run();
      }
      for (auto& entry : owned) {
        if (auto folder_error = common::create_private_folders((staging / entry).parent_path()))
          throw fs::filesystem_error("cannot create", (staging / entry).parent_path(), folder_error);
        fs::copy(current / entry, staging / entry, fs::copy_options::recursive);
      }
      step("copied");

      if (row_counts(current / Store::kFileName) != row_counts(staging / Store::kFileName))
        throw std::runtime_error("the copied database does not match the original");
      for (auto& entry : owned)
        if (tree_sizes(current / entry) != tree_sizes(staging / entry))
          throw std::runtime_error("the copy of '" + entry.string() + "' does not match the original");
      step("verified");

      fs::rename(staging / Store::kFileName, target / Store::kFileName);
      for (const char* folder : kFolders)
        if (fs::exists(staging / folder, ec)) fs::rename(staging / folder, target / folder);
      fs::remove_all(staging, ec);
      step("moved");

      auto moved = std::make_unique<Store>(target);
      // The marker goes, durably, before the pointer switches: a folder in use never holds one, so
      // no later move can take its data for what an interrupted move left. (A crash between the
      // two leaves a complete copy that a retry refuses, never one it removes.)
      remove_file_durably(target / kIncompleteMarker);
      set_pointer(home, target);
      switched = true;
      fs::path old = current;
      store = std::move(moved);  // closes the old database
      current = target;
      step("switched");

      remove_data_entries(old, owned);
      step("cleaned");
      return current;
    } catch (...) {
      if (!switched) {
        // The old place stays in use, untouched; the chosen folder goes back to what it held.
        std::error_code ignored;
        for (const char* entry : kMoveEntries) fs::remove_all(target / entry, ignored);
        fs::remove(target / kIncompleteMarker, ignored);
        remove_made_folders();
      }
      throw;
    }
  });
}

}  // namespace nuvolet::backend
