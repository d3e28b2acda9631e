// The front-end file store: three JSON files in the per-user data folder, stored opaquely.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace nuvolet {

enum class FrontendFile { config, memory, history };

struct FrontendFileSpec {
  std::string_view file_name;     // "frontend-config.json", ...
  std::string_view kind;          // "config", "memory", "history": used in error texts
  std::string_view default_text;  // answered when the file does not exist
};

const FrontendFileSpec& spec_of(FrontendFile file);

// Text on success, error text otherwise.
struct StoreResult {
  bool ok = true;
  std::string text;
  std::string error;
};

// $XDG_DATA_HOME (when set and absolute, else $HOME/.local/share, else the passwd home's) joined
// with the application identifier; created with missing parents at every call.
// Errors: "failed to resolve app data dir: ..." and "failed to create app data dir: ...".
StoreResult resolve_data_dir();

// The data folder joined with the file's name (the folder is created on the way).
StoreResult frontend_file_path(FrontendFile file);

// Checks that `text` is exactly one JSON value with optional white space around it. Returns an
// empty string when it is, else the reader's message naming what it expected and where (line, column).
std::string json_syntax_error(std::string_view text);

// Returns an empty string when `bytes` is valid UTF-8, else a description with the byte offset.
std::string utf8_error(std::string_view bytes);

// The file's JSON text as stored, or its default text when it does not exist.
StoreResult load_frontend_file(FrontendFile file);

// Checks `payload` is JSON, then replaces the file with it atomically: a temporary file in the same
// folder is written, flushed to disk and renamed over the old file, so a save that is cut short
// leaves the old file whole. Answers an empty text on success.
StoreResult save_frontend_file(FrontendFile file, std::string_view payload);

// Test seam: called after the temporary file is written and flushed, before it is renamed over the
// target. Returning false abandons the save there (as a crash would) with a write error.
using BeforeRenameHook = std::function<bool(const std::filesystem::path& temp, const std::filesystem::path& target)>;
void set_before_rename_hook(BeforeRenameHook hook);

// Writes `bytes` to `target` through a temporary file in the same folder; on failure returns the
// system's message with its error number and leaves `target` as it was.
std::string write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace nuvolet
