/*
 * Turns the subfolders of the catalog directory into the list of models on offer and looks single
 * ones up by key. A folder's name gives its key, find_model3 picks its description file, and the
 * manifest and the moc3 version byte decide whether it is listed. Nothing is cached: a lookup by
 * key scans the directory again.
 */
#include "models/catalog.hpp"

#include <algorithm>
#include <fstream>
#include <l2d/core.hpp>

#include "models/model_check.hpp"
#include "models/model_files.hpp"
#include "http/validation.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;

namespace {

// The application ships these characters itself; the catalog does not offer them again.
bool is_packaged_name(const std::string& lower) { return lower == "mao" || lower == "hiyori"; }

// Lower-cases the name: "Haru_01" gives "haru_01", while "My Model" gives nullopt for its space. A
// key of 48 characters still passes.
std::optional<std::string> key_of(const std::string& folder) {
  std::string key;
  for (char c : folder) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '-')) return std::nullopt;
    key += l;
  }
  if (key.empty() || key.size() > 48) return std::nullopt;
  return key;
}

}  // namespace

std::vector<CatalogEntry> Catalog::entries() const {
  std::vector<CatalogEntry> out;
  std::error_code ec;
  if (dir_.empty() || !fs::is_directory(dir_, ec)) return out;
  for (auto& entry : fs::directory_iterator(dir_, ec)) {
    if (!entry.is_directory(ec)) continue;
    std::string folder = entry.path().filename().string();
    auto key = key_of(folder);
    if (!key || is_packaged_name(*key)) continue;
    auto model3 = find_model3(entry.path());
    if (!model3) continue;
    // A folder whose manifest is refused is skipped, so it cannot fail the whole list.
    try {
      auto manifest = read_model_manifest(fs::absolute(*model3));
      int version = moc3_version(model3->parent_path() / manifest.moc);
      // The lower bound drops both -1 (not a moc3) and version 0.
      if (version < 1 || version > static_cast<int>(l2d::Moc::kLatestSupportedVersion)) continue;
    } catch (const ApiError&) {
      continue;
    }
    out.push_back({{*key, folder, "/model-previews/builtin/" + *key + ".png"}, fs::absolute(*model3)});
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.model.key < b.model.key; });
  return out;
}

std::optional<CatalogEntry> Catalog::find(const std::string& key) const {
  for (auto& e : entries())
    if (e.model.key == key) return e;
  return std::nullopt;
}

}  // namespace nuvolet::backend
