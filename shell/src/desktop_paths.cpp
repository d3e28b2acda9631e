#include "nuvolet/desktop_paths.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "nuvolet/file_store.hpp"

namespace nuvolet {

std::optional<std::string> path_for_document(std::string path, std::string_view where) {
  if (utf8_error(path).empty()) return path;
  // The name as far as it can be shown: its bytes that are not UTF-8 replaced.
  const std::string shown = nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stderr, "nuvolet: %.*s: a file whose name is not UTF-8 is left out: %s\n", static_cast<int>(where.size()),
               where.data(), shown.c_str());
  return std::nullopt;
}

std::vector<std::string> paths_for_document(std::vector<std::string> paths, std::string_view where) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (std::string& p : paths) {
    if (auto kept = path_for_document(std::move(p), where)) out.push_back(std::move(*kept));
  }
  return out;
}

}  // namespace nuvolet
