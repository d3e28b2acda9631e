// Where the backend keeps its data, and moving it. The home folder (--data-dir, else
// $XDG_DATA_HOME/com.nuvolet.desktop/backend) holds the data itself, or a pointer file naming
// the folder the data was moved to.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/workspace.hpp"

namespace nuvolet::backend {

inline constexpr const char* kPointerFile = "data-location.json";

// <the user's data folder>/backend; nullopt (and why in `error`) when no data folder can be named.
std::optional<std::filesystem::path> default_home(std::string* error);
// The data directory the home folder points to (the home itself when it holds no pointer).
std::filesystem::path resolve_data_dir(const std::filesystem::path& home);

// The folder is in use from now on (at start, or chosen without moving): an incomplete-move
// marker a crash left in it is removed, with the staging folder it names, so that no later move
// into this folder takes its data for the leftovers of an interrupted one.
void claim_data_dir(const std::filesystem::path& dir);

// Called after each step of a move ("staged", "copied", "verified", "moved", "switched",
// "cleaned"); a test throws from it to play an interruption.
using MigrationHook = std::function<void(std::string_view step)>;

// Moves the data to `target` (an absolute path, writable, not inside the current directory):
// copies everything into a staging folder there, verifies the copy, moves it in place, switches
// the pointer and the open store, and only then removes the old copy. Until the pointer is
// switched the old data stays untouched and in use. Only what the service made is carried and
// removed: the database, the imported models' folders and the preview pictures; anything else of
// the user's in the old folder's live2d/ or previews/ stays. With `migrate_existing` false the
// store switches to `target` as it is. Throws ApiError for a refused target. Returns the new folder.
std::filesystem::path move_data_dir(Workspace& workspace, const std::filesystem::path& home,
                                    const std::filesystem::path& target, bool migrate_existing,
                                    const MigrationHook& hook = {});

}  // namespace nuvolet::backend
