/*
 * Opens what the user picked, be it a description file, a folder or a zip archive, and settles on
 * one model3.json and a suggested name. An archive is unpacked into a scratch folder that the
 * ImportSource owns and deletes with itself, so the model must be checked and copied while that
 * object lives. check_import then runs the manifest reader and the model check over it. Removing
 * scratch folders goes through remove_tree, both in normal use and when leftovers are cleared.
 */
#include "models/model_import.hpp"

#include <algorithm>
#include <iostream>
#include <random>

#include "models/model_check.hpp"
#include "base/utf8.hpp"
#include "http/validation.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;

namespace {

// Depth 0 is the chosen folder itself, so up to four levels are looked at.
constexpr int kMaxDepth = 3;
constexpr size_t kMaxNameLength = 64;

bool ends_with_ci(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

constexpr std::string_view kUnpackPrefix = ".unpack-";
constexpr std::string_view kStagingPrefix = ".staging-";

// Text that is not valid UTF-8 is treated like an empty name and gets the fallback.
std::string name_from(std::string text) {
  text = utf8::valid(text) ? utf8::trim(text) : std::string();
  return text.empty() ? std::string("Imported Model") : utf8::truncate(text, kMaxNameLength);
}

// Folders packers add beside the content (macOS resource forks) and hidden folders are not searched.
bool skipped(const fs::path& p) {
  std::string name = p.filename().string();
  return name.empty() || name.front() == '.' || name == "__MACOSX";
}

}  // namespace

// The suffix is 12 hex digits, 48 random bits. Each thread has its own generator, so no lock is
// needed. The prefixes must stay as they are for remove_import_scratch to recognise the folders.
std::string scratch_folder_name(ScratchKind kind) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out(kind == ScratchKind::unpack ? kUnpackPrefix : kStagingPrefix);
  for (int i = 0; i < 12; ++i) out += digits[rng() % 16];
  return out;
}

bool remove_tree(const fs::path& root) {
  std::error_code ec;
  // The status is taken without following links, so a link to a folder is removed as a link. A
  // root that does not exist sets no error and counts as removed.
  if (fs::symlink_status(root, ec).type() != fs::file_type::directory) return fs::remove(root, ec) || !ec;
  // Takes the first entry of a folder, deletes it or steps into it, then lists again. For
  // root/a/b.txt it enters a, deletes b.txt, finds a empty, removes it, returns to root and
  // removes that too.
  fs::path dir = root;
  for (;;) {
    fs::path entry;
    bool is_folder = false;
    {
      fs::directory_iterator it(dir, ec);  // the one folder open, closed at the end of this block
      if (ec) return false;
      if (it != fs::directory_iterator()) {
        entry = it->path();
        is_folder = it->symlink_status(ec).type() == fs::file_type::directory;
        if (ec) return false;
      }
    }
    if (entry.empty()) {  // an emptied folder: removed, and back up to its parent
      if (!fs::remove(dir, ec)) return false;
      if (dir == root) return true;
      dir = dir.parent_path();
    } else if (is_folder) {
      dir = entry;
    } else if (!fs::remove(entry, ec)) {
      return false;
    }
  }
}

void remove_import_scratch(const fs::path& imported_root) {
  std::error_code ec;
  // The paths are gathered first because deleting entries during a directory walk leaves it
  // unspecified what the iterator still sees.
  std::vector<fs::path> left;
  for (auto& entry : fs::directory_iterator(imported_root, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kUnpackPrefix, 0) == 0 || name.rfind(kStagingPrefix, 0) == 0) left.push_back(entry.path());
  }
  for (auto& folder : left)
    if (!remove_tree(folder)) std::cerr << "nuvolet-backend: could not remove the scratch folder " << folder << "\n";
}

fs::path find_model_in_folder(const fs::path& folder) {
  std::vector<fs::path> level{folder};
  // Goes level by level, so a model at the top hides any in subfolders: the next level is opened
  // only when this one held none.
  for (int depth = 0; depth <= kMaxDepth && !level.empty(); ++depth) {
    std::vector<fs::path> found, next;
    for (auto& dir : level) {
      std::error_code ec;
      for (auto& entry : fs::directory_iterator(dir, ec)) {
        if (skipped(entry.path())) continue;
        // Links are not followed, so the search cannot loop or leave the chosen folder.
        if (entry.is_symlink(ec)) continue;
        if (entry.is_directory(ec)) next.push_back(entry.path());
        else if (entry.is_regular_file(ec) && ends_with_ci(entry.path().filename().string(), ".model3.json"))
          found.push_back(entry.path());
      }
    }
    if (found.size() == 1) return found.front();
    if (found.size() > 1) {
      // Several in one folder: the one named like the folder is the model, as the catalog reads it.
      fs::path parent = found.front().parent_path();
      fs::path named = parent / (parent.filename().string() + ".model3.json");
      bool one_folder = std::all_of(found.begin(), found.end(), [&](const fs::path& f) { return f.parent_path() == parent; });
      if (one_folder && std::find(found.begin(), found.end(), named) != found.end()) return named;
      throw ApiError(422, "所选位置包含多个模型，请选择其中一个模型的 model3.json 或它所在的文件夹。");
    }
    std::sort(next.begin(), next.end());
    level = std::move(next);
  }
  throw ApiError(422, "所选位置中找不到 .model3.json 模型文件。");
}

ImportSource::ImportSource(const fs::path& path, const fs::path& scratch_root, const ZipLimits& limits) {
  if (!path.is_absolute()) throw ApiError(422, "模型路径必须是完整的绝对路径。");
  std::error_code ec;
  fs::path clean = path.lexically_normal();
  // A path with a trailing slash has an empty last part: "/x/Haru/" becomes "/x/Haru", and the
  // name Haru is not lost.
  if (!clean.has_filename()) clean = clean.parent_path();
  std::string file = clean.filename().string();
  if (fs::is_directory(clean, ec)) {
    model3_ = find_model_in_folder(clean);
    suggested_name_ = name_from(file);
  } else if (ends_with_ci(file, ".zip")) {
    if (!fs::is_regular_file(clean, ec)) throw ApiError(422, "找不到这个压缩包（文件不存在）。");
    unpacked_ = scratch_root / scratch_folder_name(ScratchKind::unpack);
    fs::create_directories(unpacked_);
    // A destructor does not run for an object whose constructor throws, so the scratch folder has
    // to be removed here before the error goes on.
    try {
      extract_zip(clean, unpacked_, limits);
      model3_ = find_model_in_folder(unpacked_);
    } catch (...) {
      remove_tree(unpacked_);
      throw;
    }
    // Drops the four characters of ".zip": "Haru.zip" suggests "Haru", not the random scratch
    // name.
    suggested_name_ = name_from(file.substr(0, file.size() - 4));
  } else {
    model3_ = clean;  // read_model_manifest names what is wrong with it
    suggested_name_ = name_from(clean.parent_path().filename().string());
  }
}

ImportSource::~ImportSource() {
  // The path is set only for archives, so a folder or file the user picked is never deleted.
  if (!unpacked_.empty()) remove_tree(unpacked_);
}

CheckedImport check_import(const ImportSource& source) {
  // The manifest comes first because the model check works from its checked paths and its list of
  // missing files.
  CheckedImport out{read_model_manifest(source.model3()), {}};
  out.warnings = check_model(out.manifest);
  return out;
}

}  // namespace nuvolet::backend
