/*
 * Reads a model3.json into a manifest, copies the model it describes, and maps request paths to
 * files under a folder. Reading sorts the named files into required and optional ones and checks
 * each path against the model's folder. Copying relies on that manifest: it takes the references
 * as already checked and uses the list of missing files to decide whether the description must be
 * rewritten. Both the manifest checks and the request paths rest on is_inside, which compares
 * paths after links are resolved.
 */
#include "models/model_files.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "http/validation.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 1 MiB, or 1,048,576 bytes; the size is tested before the text is read into memory.
constexpr uintmax_t kMaxManifestBytes = 1 << 20;

// Only the text is lower-cased, so the suffix must be given in lower case: "A.MODEL3.JSON" matches
// ".model3.json", but no text with letters there would match ".JSON".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

// The split decides what absence means: a missing required file ends the read with an error, a
// missing optional one is noted and the model still loads.
struct References {
  std::vector<std::string> required;  // the moc3 and the textures
  std::vector<std::string> optional;  // everything else the model names
};

// An absent key or a null adds nothing; a value of another type than string throws.
void collect(const json& node, const char* key, std::vector<std::string>& out) {
  auto it = node.find(key);
  if (it == node.end()) return;
  if (it->is_string()) out.push_back(it->get<std::string>());
  else if (!it->is_null()) throw ApiError(422, std::string("model3.json 中的 ") + key + " 应当是文件路径。");
}

References references_of(const json& model) {
  auto fr = model.find("FileReferences");
  if (fr == model.end() || !fr->is_object()) throw ApiError(422, "model3.json 缺少 FileReferences，不是有效的模型描述文件。");
  References refs;
  // Moc is tested on its own because collect would let an absent one pass.
  if (!fr->contains("Moc") || !(*fr)["Moc"].is_string()) throw ApiError(422, "model3.json 没有指明 Moc（.moc3）文件。");
  collect(*fr, "Moc", refs.required);
  auto t = fr->find("Textures");
  if (t == fr->end() || !t->is_array() || t->empty()) throw ApiError(422, "model3.json 没有列出贴图（Textures）。");
  for (auto& tex : *t) {
    if (!tex.is_string()) throw ApiError(422, "model3.json 的 Textures 应当是文件路径的列表。");
    refs.required.push_back(tex.get<std::string>());
  }
  for (const char* key : {"Physics", "Pose", "DisplayInfo", "UserData"}) collect(*fr, key, refs.optional);
  if (auto e = fr->find("Expressions"); e != fr->end() && e->is_array())
    for (auto& item : *e)
      if (item.is_object()) collect(item, "File", refs.optional);
  if (auto m = fr->find("Motions"); m != fr->end() && m->is_object())
    for (auto& [group, list] : m->items())
      if (list.is_array())
        for (auto& item : list)
          if (item.is_object()) {
            collect(item, "File", refs.optional);
            collect(item, "Sound", refs.optional);
          }
  // A file named twice, such as one sound shared by two motions, is then checked once and reported
  // missing at most once. Sorting loses the texture order, so the manifest takes its texture list
  // from the JSON again.
  for (auto* list : {&refs.required, &refs.optional}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return refs;
}

// Throws for a path that is not a plain relative path inside `folder`; false when the file is absent.
bool check_reference(const fs::path& folder, const std::string& ref) {
  auto bad = [&](const std::string& why) { throw ApiError(422, "模型引用的文件“" + ref + "”" + why + "。"); };
  if (ref.empty()) bad("是空路径");
  // A backslash or a colon can mean a separator or a drive on Windows, and a zero byte would end
  // the path early in a system call.
  if (ref.find('\\') != std::string::npos || ref.find(':') != std::string::npos || ref.find('\0') != std::string::npos)
    bad("不是普通的相对路径");
  fs::path p(ref);
  if (p.is_absolute()) bad("是绝对路径，只能引用模型文件夹内的文件");
  // Every ".." is refused, even in "a/../b.png", which would end up inside the folder again.
  for (auto& part : p)
    if (part == "..") bad("位于模型文件夹之外");
  std::error_code ec;
  fs::path full = folder / p;
  if (!fs::exists(full, ec)) {
    // exists follows links, so a dangling link looks like an absent file; this test makes it an
    // error instead of a skipped optional file.
    if (fs::is_symlink(full, ec)) bad("是指向不存在位置的链接");
    return false;
  }
  // This has to follow the existence test, because is_inside also answers false for a path that
  // does not exist.
  if (!is_inside(folder, full)) bad("位于模型文件夹之外");
  if (!fs::is_regular_file(full, ec)) bad("不是文件");
  return true;
}

// The model3.json without the entries that name `missing` files.
json without_missing(json model, const std::vector<std::string>& missing) {
  // Values that are not strings never count as gone, so entries without a File are kept.
  auto gone = [&](const json& v) {
    return v.is_string() && std::find(missing.begin(), missing.end(), v.get<std::string>()) != missing.end();
  };
  json& fr = model["FileReferences"];
  for (const char* key : {"Physics", "Pose", "DisplayInfo", "UserData"})
    if (fr.contains(key) && gone(fr[key])) fr.erase(key);
  if (fr.contains("Expressions") && fr["Expressions"].is_array()) {
    json kept = json::array();
    for (auto& item : fr["Expressions"])
      if (!item.is_object() || !gone(item.value("File", json()))) kept.push_back(item);
    fr["Expressions"] = kept;
  }
  if (fr.contains("Motions") && fr["Motions"].is_object())
    for (auto& [group, list] : fr["Motions"].items()) {
      if (!list.is_array()) continue;
      json kept = json::array();
      // Each item is a copy, so erasing its Sound does not disturb the list being walked.
      for (auto item : list) {
        // A motion whose own file is missing goes entirely, while one that lacks only its sound
        // stays and plays without it. A group that loses all its motions remains as an empty
        // array.
        if (item.is_object() && gone(item.value("File", json()))) continue;
        if (item.is_object() && gone(item.value("Sound", json()))) item.erase("Sound");
        kept.push_back(item);
      }
      list = kept;
    }
  return model;
}

// A file that cannot be opened yields empty text, which parses to a discarded value just as broken
// JSON does; the caller has to test for it.
json read_json_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return json::parse(buf.str(), nullptr, false);
}

}  // namespace

// Both paths are made canonical and compared part by part, not as text: "/m/haru2/a" does not lie
// in "/m/haru", though the characters match. The root itself does not count as inside, and a path
// that cannot be resolved gives false.
bool is_inside(const fs::path& root, const fs::path& candidate) {
  std::error_code ec;
  fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  fs::path c = fs::canonical(candidate, ec);
  if (ec) return false;
  auto [ri, ci] = std::mismatch(r.begin(), r.end(), c.begin(), c.end());
  return ri == r.end() && c != r;
}

bool is_single_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

ModelManifest read_model_manifest(const fs::path& model3) {
  if (!model3.is_absolute()) throw ApiError(422, "模型路径必须是完整的绝对路径。");
  if (!ends_with_ci(model3.filename().string(), ".model3.json"))
    throw ApiError(422, "请选择 .model3.json 文件、包含它的文件夹或 .zip 压缩包。");
  std::error_code ec;
  if (!fs::is_regular_file(model3, ec)) throw ApiError(422, "找不到这个 model3.json 文件（文件不存在）。");
  if (fs::file_size(model3, ec) > kMaxManifestBytes) throw ApiError(422, "model3.json 文件过大，不像是模型描述文件。");
  json model = read_json_file(model3);
  if (model.is_discarded() || !model.is_object()) throw ApiError(422, "model3.json 不是有效的 JSON 文件。");
  References refs = references_of(model);
  ModelManifest m;
  m.model3 = model3;
  m.moc = model["FileReferences"]["Moc"].get<std::string>();
  // The order and any repeats are kept, because the moc3's drawables refer to textures by their
  // position in this list.
  for (auto& t : model["FileReferences"]["Textures"]) m.textures.push_back(t.get<std::string>());
  fs::path folder = model3.parent_path();
  for (auto& ref : refs.required) {
    if (!check_reference(folder, ref)) throw ApiError(422, "模型缺少必需的文件“" + ref + "”（文件不存在）。");
    m.references.push_back(ref);
  }
  for (auto& ref : refs.optional) {
    if (check_reference(folder, ref)) m.references.push_back(ref);
    else m.missing.push_back(ref);
  }
  // A file named as both required and optional would otherwise be listed, and copied, twice.
  std::sort(m.references.begin(), m.references.end());
  m.references.erase(std::unique(m.references.begin(), m.references.end()), m.references.end());
  return m;
}

// Expects a manifest from read_model_manifest, since the reference paths are joined to the
// destination without another check. File system errors leave as exceptions, with whatever was
// copied so far still in place.
std::string copy_model(const ModelManifest& m, const fs::path& dest) {
  fs::path folder = m.model3.parent_path();
  fs::create_directories(dest);
  auto copy_one = [&](const fs::path& rel) {
    fs::path target = dest / rel;
    fs::create_directories(target.parent_path());
    fs::copy_file(folder / rel, target, fs::copy_options::overwrite_existing);
  };
  // With nothing missing the description is copied byte for byte; otherwise it is parsed, trimmed
  // and written anew, which changes its formatting.
  if (m.missing.empty()) {
    copy_one(m.model3.filename());
  } else {
    json model = without_missing(read_json_file(m.model3), m.missing);
    std::ofstream out(dest / m.model3.filename(), std::ios::binary | std::ios::trunc);
    out << model.dump(2);
    if (!out) throw std::runtime_error("could not write the model3.json copy");
  }
  for (auto& ref : m.references) copy_one(fs::path(ref));
  std::string base = m.model3.filename().string();
  // The manifest reader has ensured this ending, so the subtraction cannot wrap:
  // "haru.model3.json" has 16 characters, less 12 leaves "haru".
  base.erase(base.size() - std::string_view(".model3.json").size());
  for (std::string name : {std::string("icon.png"), std::string("icon.jpg"), std::string("preview.png"),
                           std::string("preview.jpg"), base + ".png", base + ".jpg"}) {
    std::error_code ec;
    fs::path p = folder / name;
    // Pictures are not named in the manifest and so have not been checked yet; one that links out
    // of the folder is left behind.
    if (fs::is_regular_file(p, ec) && is_inside(folder, p)) copy_one(name);
  }
  return m.model3.filename().string();
}

std::optional<fs::path> resolve_inside(const fs::path& root, std::string_view relative) {
  fs::path p = root;
  size_t start = 0;
  if (relative.empty()) return std::nullopt;
  // The test is <= so that a trailing slash is seen: for "a/" the second round starts at 2, the
  // size, finds an empty segment and refuses the path.
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view seg = relative.substr(start, slash - start);
    // The leading-dot test also covers every hidden name.
    if (seg.empty() || seg == "." || seg == ".." || seg.front() == '.' ||
        seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
      return std::nullopt;
    p /= std::string(seg);
    start = slash + 1;
  }
  std::error_code ec;
  // is_regular_file follows links, so is_inside is what turns away a link to a file elsewhere.
  if (!fs::is_regular_file(p, ec) || !is_inside(root, p)) return std::nullopt;
  return p;
}

// Decided by the name's ending alone, not the content; a .moc3, like other endings not listed
// here, is served as plain bytes.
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
  return "application/octet-stream";
}

// The folder's own name wins: "haru/haru.model3.json" is taken even beside "a.model3.json".
// Subfolders are not searched.
std::optional<fs::path> find_model3(const fs::path& folder) {
  std::error_code ec;
  fs::path preferred = folder / (folder.filename().string() + ".model3.json");
  if (fs::is_regular_file(preferred, ec)) return preferred;
  std::vector<fs::path> found;
  for (auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec) && ends_with_ci(entry.path().filename().string(), ".model3.json"))
      found.push_back(entry.path());
  if (found.empty()) return std::nullopt;
  // Directory order is unspecified, so sorting keeps the choice the same from run to run.
  std::sort(found.begin(), found.end());
  return found.front();
}

}  // namespace nuvolet::backend
