/*
 * Finds the folder that holds the backend's data and moves that data elsewhere. A pointer file in
 * the home folder names a data folder outside it; without a usable one, home itself is used.
 * move_data_dir works inside workspace.exclusive: it copies into a staging folder within the
 * target, compares the copy with the source, renames it into place, opens it and only then
 * rewrites the pointer and deletes the old data. That order matters, because until the pointer
 * changes a restart still finds the old folder.
 */
#include "data_dir.hpp"

#include <fstream>
#include <map>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "model_files.hpp"
#include "nuvolet/common/atomic_file.hpp"
#include "nuvolet/common/data_folder.hpp"
#include "sqlite_db.hpp"
#include "validation.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kStaging = ".nuvolet-incoming";
// Present in the target from before the copying starts until the pointer has been switched. It
// tells the remains of an interrupted move from a folder with real data.
constexpr const char* kIncompleteMarker = ".nuvolet-incomplete";
// This list drives copying, comparing, renaming and deleting alike, so a folder added here takes
// part in the whole move.
const char* const kFolders[] = {"live2d", "previews"};

// write_file_atomically reports failure as a non-empty reason; throwing here lets a failed marker
// or pointer write stop the move.
void write_file_durably(const fs::path& file, const std::string& text) {
  if (std::string why = common::write_file_atomically(file, text); !why.empty())
    throw std::runtime_error("cannot write " + file.string() + ": " + why);
}

// Maps relative paths to sizes so that two trees compare with !=. A missing root gives an empty
// map, so a folder absent on both sides counts as equal. File contents are not compared.
std::map<std::string, uintmax_t> tree_sizes(const fs::path& root) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = e.file_size();
  return out;
}

// Opens the file separately and throws unless SQLite's integrity check answers ok, so the
// comparison in move_data_dir also tests both databases.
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

// Deletes by name and leaves other files in the folder alone. Errors are ignored, so leftovers do
// not fail the caller.
void remove_data_entries(const fs::path& dir) {
  std::error_code ec;
  for (const char* f : {Store::kFileName, "nuvolet.db-wal", "nuvolet.db-shm"}) fs::remove(dir / f, ec);
  for (const char* f : kFolders) fs::remove_all(dir / f, ec);
}

// weakly_canonical resolves links in the part of the path that exists and accepts a tail that does
// not, as with a target not created yet.
fs::path normal_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path w = fs::weakly_canonical(p, ec);
  return (ec ? p : w).lexically_normal();
}

// Compares whole path components, not characters: /data/ab is not inside /data/a, but /data/a/x
// is, because the root's components run out first.
bool is_same_or_inside(const fs::path& root, const fs::path& p) {
  auto r = normal_absolute(root), c = normal_absolute(p);
  auto [ri, ci] = std::mismatch(r.begin(), r.end(), c.begin(), c.end());
  return ri == r.end();
}

void set_pointer(const fs::path& home, const fs::path& data_dir) {
  std::error_code ec;
  // Home needs no pointer, since resolve_data_dir falls back to it when the file is absent.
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

// A missing pointer file is the normal case and stays silent. A malformed one, a relative path or
// a folder that no longer exists is reported on stderr and home is used, so startup can go on.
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

// The hook is called after each named stage of a migrating move, and an exception from it ends the
// move there. Refused requests throw ApiError; failures during copying and checking surface as
// other exceptions.
fs::path move_data_dir(Workspace& workspace, const fs::path& home, const fs::path& requested, bool migrate_existing,
                       const MigrationHook& hook) {
  auto step = [&](std::string_view name) {
    if (hook) hook(name);
  };
  if (!requested.is_absolute()) throw ApiError(422, "The data directory must be an absolute path.");
  // Checked on the path as given, because normalising would fold the '..' parts away.
  for (auto& part : requested)
    if (part == "..") throw ApiError(422, "The data directory must not contain '..'.");
  fs::path target = normal_absolute(requested);
  // A trailing slash leaves an empty last component; dropping it makes /data/new/ equal to
  // /data/new in the comparisons below.
  if (target.filename().empty()) target = target.parent_path();

  return workspace.exclusive([&](std::unique_ptr<Store>& store, fs::path& current) -> fs::path {
    if (normal_absolute(current) == target) return current;
    // The cleanup at the end deletes the old folder's live2d and previews, so a target within one
    // of them would be deleted with it.
    if (is_same_or_inside(current, target))
      throw ApiError(422, "The new data directory must not lie inside the current one.");
    std::error_code ec;
    fs::create_directories(target, ec);
    if (!fs::is_directory(target, ec)) throw ApiError(422, "The data directory cannot be created.");
    {
      fs::path probe = target / ".nuvolet-write-test";
      std::ofstream out(probe);
      out << "ok";
      // Closing flushes the text, so a write that fails late shows in the stream state tested
      // next.
      out.close();
      bool writable = static_cast<bool>(out) && fs::exists(probe, ec);
      fs::remove(probe, ec);
      if (!writable) throw ApiError(422, "The data directory is not writable.");
    }

    if (!migrate_existing) {
      // Opened before the pointer is written: if this throws, the old store and pointer stay in
      // use. The old folder's data is left where it is.
      auto fresh = std::make_unique<Store>(target);
      set_pointer(home, target);
      store = std::move(fresh);
      current = target;
      return current;
    }

    bool leftover = fs::exists(target / kIncompleteMarker, ec);
    if (fs::exists(target / Store::kFileName, ec) && !leftover)
      throw ApiError(409, "The chosen folder already holds Nuvolet data; choose an empty folder.");
    fs::path staging = target / kStaging;
    // Must be emptied first, as VACUUM INTO refuses a destination file that already holds data.
    fs::remove_all(staging, ec);
    if (leftover) remove_data_entries(target);
    write_file_durably(target / kIncompleteMarker, "moving data here\n");
    fs::create_directories(staging);
    step("staged");

    store->checkpoint();
    {
      // A consistent copy of the database, made by SQLite itself.
      db::Database source(current / Store::kFileName);
      auto s = source.prepare("VACUUM INTO ?");
      s.bind(1, (staging / Store::kFileName).string());
      s.run();
    }
    for (const char* folder : kFolders)
      if (fs::exists(current / folder, ec))
        fs::copy(current / folder, staging / folder, fs::copy_options::recursive);
    step("copied");

    if (row_counts(current / Store::kFileName) != row_counts(staging / Store::kFileName))
      throw std::runtime_error("the copied database does not match the original");
    for (const char* folder : kFolders)
      if (tree_sizes(current / folder) != tree_sizes(staging / folder))
        throw std::runtime_error(std::string("the copied folder '") + folder + "' does not match the original");
    step("verified");

    // The staging folder lies inside the target, so renaming puts the checked files in place
    // without a second copy.
    fs::rename(staging / Store::kFileName, target / Store::kFileName);
    for (const char* folder : kFolders)
      if (fs::exists(staging / folder, ec)) fs::rename(staging / folder, target / folder);
    fs::remove_all(staging, ec);
    step("moved");

    // Opening the moved database before set_pointer means that a failure here leaves the pointer
    // on the old folder.
    auto moved = std::make_unique<Store>(target);
    set_pointer(home, target);
    fs::remove(target / kIncompleteMarker, ec);
    // current refers to the workspace's own path and is overwritten below, so the old location has
    // to be saved for the cleanup.
    fs::path old = current;
    store = std::move(moved);  // closes the old database
    current = target;
    step("switched");

    // Comes last, when the old store is closed and both the pointer and the workspace name the new
    // folder.
    remove_data_entries(old);
    step("cleaned");
    return current;
  });
}

}  // namespace nuvolet::backend
