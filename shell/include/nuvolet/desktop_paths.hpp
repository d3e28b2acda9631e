// Paths that come from the desktop (files dropped on a window, the file chooser's answer) on their
// way to the document, which takes text only: a name that is not UTF-8 cannot be passed on and is
// left out, with a log line, rather than ending the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvolet {

// `paths` without the names that are not UTF-8; each one left out is logged with `where`.
std::vector<std::string> paths_for_document(std::vector<std::string> paths, std::string_view where);

// One path, or nothing when it is not UTF-8 (logged with `where`).
std::optional<std::string> path_for_document(std::string path, std::string_view where);

}  // namespace nuvolet
