/*
 * Reads a model's model3.json into a manifest of the files it refers to, copies those files
 * elsewhere, and resolves relative paths to files below a root. read_model_manifest collects the
 * references and checks them; copy_model relies on that and joins them to its destination without
 * looking again. is_inside is the shared containment test and works on canonical paths, so
 * symbolic links are followed before comparing. A bad manifest throws a 422, while the two lookups
 * answer nullopt when nothing fits.
 */
#include "model_files.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "validation.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uintmax_t kMaxManifestBytes = 1 << 20;

// The suffix must be given in lower case, since only the characters of `s` are lowered.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

// A missing or null entry adds nothing; a value of another type refuses the model.
void collect(const json& node, const char* key, std::vector<std::string>& out) {
  auto it = node.find(key);
  if (it == node.end()) return;
  if (it->is_string()) out.push_back(it->get<std::string>());
  else if (!it->is_null()) throw ApiError(422, std::string("The model3.json entry '") + key + "' must be a file path.");
}

std::vector<std::string> references_of(const json& model) {
  auto fr = model.find("FileReferences");
  if (fr == model.end() || !fr->is_object()) throw ApiError(422, "The model3.json has no FileReferences.");
  std::vector<std::string> refs;
  if (!fr->contains("Moc") || !(*fr)["Moc"].is_string()) throw ApiError(422, "The model3.json names no Moc file.");
  for (const char* key : {"Moc", "Physics", "Pose", "DisplayInfo", "UserData"}) collect(*fr, key, refs);
  if (auto t = fr->find("Textures"); t != fr->end()) {
    if (!t->is_array()) throw ApiError(422, "The model3.json's Textures must be a list of file paths.");
    for (auto& tex : *t) {
      if (!tex.is_string()) throw ApiError(422, "The model3.json's Textures must be a list of file paths.");
      refs.push_back(tex.get<std::string>());
    }
  }
  // Expressions or Motions of an unexpected shape are skipped, whereas malformed Textures refuse
  // the model above.
  if (auto e = fr->find("Expressions"); e != fr->end() && e->is_array())
    for (auto& item : *e)
      if (item.is_object()) collect(item, "File", refs);
  if (auto m = fr->find("Motions"); m != fr->end() && m->is_object())
    for (auto& [group, list] : m->items())
      if (list.is_array())
        for (auto& item : list)
          if (item.is_object()) {
            collect(item, "File", refs);
            collect(item, "Sound", refs);
          }
  // unique drops only neighbouring duplicates, hence the sort. A sound shared by two motions is
  // then checked and copied once.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

void check_reference(const fs::path& folder, const std::string& ref) {
  auto bad = [&](const std::string& why) {
    throw ApiError(422, "The model references '" + ref + "', which " + why + ".");
  };
  if (ref.empty()) bad("is empty");
  if (ref.find('\\') != std::string::npos || ref.find(':') != std::string::npos || ref.find('\0') != std::string::npos)
    bad("is not a plain relative path");
  fs::path p(ref);
  // Joining an absolute path to the folder would replace the folder altogether.
  if (p.is_absolute()) bad("is an absolute path");
  for (auto& part : p)
    if (part == "..") bad("leaves the model's folder");
  std::error_code ec;
  fs::path full = folder / p;
  // is_inside also answers false for a missing file, so existence is tested first to give the
  // right message.
  if (!fs::exists(full, ec)) bad("does not exist");
  // Catches what the test for ".." cannot see: a symbolic link in the folder that points out of
  // it.
  if (!is_inside(folder, full)) bad("leaves the model's folder");
  if (!fs::is_regular_file(full, ec)) bad("is not a file");
}

}  // namespace

bool is_inside(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  fs::path c = fs::canonical(candidate, ec);
  if (ec) return false;
  // Compares whole path components, not characters: /m/cat/a.png lies inside /m/cat, but
  // /m/cat2/a.png does not. The root itself does not count as inside, and a path that cannot be
  // resolved gave false above.
  auto [ri, ci] = std::mismatch(r.begin(), r.end(), c.begin(), c.end());
  return ri == r.end() && c != r;
}

ModelManifest read_model_manifest(const fs::path& model3) {
  if (!model3.is_absolute()) throw ApiError(422, "The model path must be an absolute path.");
  if (!ends_with_ci(model3.filename().string(), ".model3.json"))
    throw ApiError(422, "The model path must name a .model3.json file.");
  std::error_code ec;
  if (!fs::is_regular_file(model3, ec)) throw ApiError(422, "The model3.json file does not exist.");
  // If the size cannot be read, file_size returns the largest uintmax_t, so that file is refused
  // here too.
  if (fs::file_size(model3, ec) > kMaxManifestBytes) throw ApiError(422, "The model3.json file is too large.");
  std::ifstream in(model3, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  json model = json::parse(buf.str(), nullptr, false);
  if (model.is_discarded() || !model.is_object()) throw ApiError(422, "The model3.json file is not valid JSON.");
  auto refs = references_of(model);  // checks that FileReferences.Moc is a path
  ModelManifest m{model3, model["FileReferences"]["Moc"].get<std::string>(), std::move(refs)};
  for (auto& ref : m.references) check_reference(model3.parent_path(), ref);
  return m;
}

// Keeps the layout of the source folder and returns the manifest's file name. Files already in
// `dest` are overwritten; a failing copy throws and leaves what was copied so far.
std::string copy_model(const ModelManifest& m, const fs::path& dest) {
  fs::path folder = m.model3.parent_path();
  fs::create_directories(dest);
  auto copy_one = [&](const fs::path& rel) {
    fs::path target = dest / rel;
    // References may lie in subfolders, such as motions/idle.motion3.json, and copy_file does not
    // create them.
    fs::create_directories(target.parent_path());
    fs::copy_file(folder / rel, target, fs::copy_options::overwrite_existing);
  };
  copy_one(m.model3.filename());
  for (auto& ref : m.references) copy_one(fs::path(ref));
  std::string base = m.model3.filename().string();
  // read_model_manifest has already checked this ending in any letter case, so cutting 12
  // characters is in range: cat.model3.json leaves cat.
  base.erase(base.size() - std::string_view(".model3.json").size());
  for (std::string name : {std::string("icon.png"), std::string("icon.jpg"), std::string("preview.png"),
                           std::string("preview.jpg"), base + ".png", base + ".jpg"}) {
    std::error_code ec;
    fs::path p = folder / name;
    // These pictures are optional and not among the checked references, so a link leading out of
    // the folder has to be caught here.
    if (fs::is_regular_file(p, ec) && is_inside(folder, p)) copy_one(name);
  }
  return m.model3.filename().string();
}

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
  fs::path p = root;
  size_t start = 0;
  if (relative.empty()) return std::nullopt;
  // The <= lets a trailing slash produce one last empty segment: "a/" yields "a" and then "",
  // which is refused. For "a/b.png" the start ends up past the size and the loop stops.
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view seg = relative.substr(start, slash - start);
    // An empty segment also covers a leading or doubled slash, and the dot test keeps hidden files
    // out.
    if (seg.empty() || seg == "." || seg == ".." || seg.front() == '.' ||
        seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
      return std::nullopt;
    p /= std::string(seg);
    start = slash + 1;
  }
  std::error_code ec;
  // The segments were checked as text; this resolves links, so a link below the root that leads
  // elsewhere gives nullopt.
  if (!fs::is_regular_file(p, ec) || !is_inside(root, p)) return std::nullopt;
  return p;
}

std::string content_type_for(const fs::path& file) {
  std::string name = file.filename().string();
  if (ends_with_ci(name, ".json")) return "application/json";
  if (ends_with_ci(name, ".png")) return "image/png";
  if (ends_with_ci(name, ".jpg") || ends_with_ci(name, ".jpeg")) return "image/jpeg";
  if (ends_with_ci(name, ".webp")) return "image/webp";
  if (ends_with_ci(name, ".wav")) return "audio/wav";
  if (ends_with_ci(name, ".mp3")) return "audio/mpeg";
  if (ends_with_ci(name, ".ogg")) return "audio/ogg";
  if (ends_with_ci(name, ".txt")) return "text/plain; charset=utf-8";
  // Types without a case above, such as .moc3, go out as plain bytes.
  return "application/octet-stream";
}

std::optional<fs::path> find_model3(const fs::path& folder) {
  std::error_code ec;
  // A manifest named after its folder wins, so cat/cat.model3.json is chosen even when
  // cat/a.model3.json exists.
  fs::path preferred = folder / (folder.filename().string() + ".model3.json");
  if (fs::is_regular_file(preferred, ec)) return preferred;
  std::vector<fs::path> found;
  for (auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec) && ends_with_ci(entry.path().filename().string(), ".model3.json"))
      found.push_back(entry.path());
  if (found.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes the choice the same on repeated calls.
  std::sort(found.begin(), found.end());
  return found.front();
}

}  // namespace nuvolet::backend
