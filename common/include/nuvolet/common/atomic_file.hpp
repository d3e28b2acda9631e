// Replacing a file's content so that a reader sees either the old bytes or the new ones.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace nuvolet::common {

// Writes `bytes` to a temporary file in the target's folder, flushes it to disk and renames it
// over the target (then flushes the folder). A target that is a symbolic link stays a link: the
// file it names is replaced. The replaced file's permissions are kept; a new file is rw------- (0600). Returns an empty text on
// success, else the system's message with its error number; on failure the target is untouched.
std::string write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// Test seam: called after the temporary file is written and flushed, before it is renamed over the
// target. Returning false abandons the write there (as a crash would) with an error text.
using BeforeRenameHook = std::function<bool(const std::filesystem::path& temp, const std::filesystem::path& target)>;
void set_before_rename_hook(BeforeRenameHook hook);

}  // namespace nuvolet::common
