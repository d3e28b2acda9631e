/*
 * Tries a model's files the way they will later be used and stops at the first unusable one with
 * an ApiError. The moc3 goes first and yields the set of drawable ids, then the textures are
 * decoded, then the JSON files are parsed. Hit areas are compared with that set last, and
 * mismatches there only add warnings. The manifest must come from read_model_manifest, because its
 * checks on FileReferences and its list of missing files are relied on here.
 */
#include "models/model_check.hpp"

#include <l2d/core.hpp>
#include <l2d/png_io.hpp>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "http/validation.hpp"
#include "models/texture_sizes.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 256 MiB, or 268,435,456 bytes; a file of exactly this size still passes.
constexpr uintmax_t kMaxMocBytes = 256u << 20;
constexpr uintmax_t kMaxJsonBytes = 64u << 20;

// The size is compared before the file is opened, so an oversized file is never loaded into
// memory. The reference serves only to name the file in the message.
std::string read_bytes(const fs::path& file, uintmax_t limit, const std::string& ref) {
  std::error_code ec;
  uintmax_t size = fs::file_size(file, ec);
  if (ec) throw ApiError(422, "无法读取模型文件“" + ref + "”。");
  if (size > limit) throw ApiError(422, "模型文件“" + ref + "”过大。");
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  // A stream that could not be opened has its fail bit set without the end-of-file bit, so it is
  // reported here and does not pass as an empty file.
  if (!in && !in.eof()) throw ApiError(422, "无法读取模型文件“" + ref + "”。");
  return buf.str();
}

// The moc3 as our runtime reads it: a version we support, complete and consistent, and its
// drawables' texture numbers within the model's texture list.
std::set<std::string> check_moc(const ModelManifest& m) {
  fs::path file = m.model3.parent_path() / m.moc;
  // Only five bytes are read for the version, so a file of the wrong kind or of a newer format
  // gets its own message before the whole moc3 is loaded.
  int version = moc3_version(file);
  if (version < 0) throw ApiError(422, "“" + m.moc + "”不是 moc3 模型文件。");
  if (version > static_cast<int>(l2d::Moc::kLatestSupportedVersion))
    throw ApiError(422, "此模型使用较新的格式（moc3 版本 " + std::to_string(version) + "），暂不支持");
  if (version == 0) throw ApiError(422, "“" + m.moc + "”的 moc3 版本无法识别。");
  std::string bytes = read_bytes(file, kMaxMocBytes, m.moc);
  // This points into the string's buffer, so the string must stay unchanged and alive while the
  // runtime reads from it.
  auto data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::string error;
  auto moc = l2d::Moc::load(data, bytes.size(), &error);
  if (!moc || !l2d::Moc::check_consistency(data, bytes.size()))
    throw ApiError(422, "模型文件“" + m.moc + "”已损坏或不完整，无法读取" + (error.empty() ? "" : "（" + error + "）") + "。");
  auto model = l2d::Model::create(*moc);
  if (!model) throw ApiError(422, "模型文件“" + m.moc + "”无法建立模型。");
  std::set<std::string> drawables;
  for (int32_t d = 0; d < model->drawable_count(); ++d) {
    drawables.insert(model->drawable_ids()[d]);
    int32_t t = model->drawable_texture_indices()[d];
    // Texture numbers count from zero: with two textures listed, number 1 passes and number 2
    // throws, saying that at least 3 are needed.
    if (t >= static_cast<int32_t>(m.textures.size()))
      throw ApiError(422, "模型需要至少 " + std::to_string(t + 1) + " 张贴图，但 model3.json 只列出了 " +
                              std::to_string(m.textures.size()) + " 张。");
  }
  return drawables;
}

void check_textures(const ModelManifest& m) {
  check_texture_budget(m.model3.parent_path(), m.textures);  // from the headers, before any decoding
  for (auto& ref : m.textures) {
    l2d::png::Image image;
    std::string error;
    if (!l2d::png::read_rgba(m.model3.parent_path() / ref, &image, &error) || image.width <= 0 || image.height <= 0)
      throw ApiError(422, "贴图“" + ref + "”无法解码，需要有效的 PNG 图片。");
  }
}

// Parsing runs with exceptions off, so broken text comes back as a discarded value and gets the
// same message as JSON whose top level is not an object.
json parse_file(const fs::path& folder, const std::string& ref, const std::string& what) {
  json value = json::parse(read_bytes(folder / ref, kMaxJsonBytes, ref), nullptr, false);
  if (value.is_discarded() || !value.is_object()) throw ApiError(422, what + "“" + ref + "”不是有效的 JSON 文件。");
  return value;
}

// The JSON files the display layer reads: each parses, and holds the list its kind is made of.
void check_json_files(const ModelManifest& m, const json& model) {
  fs::path folder = m.model3.parent_path();
  // Files already listed as missing are passed over, since opening them would turn a mere warning
  // into an error. A value that is not a string counts as absent too.
  auto present = [&](const json& v) {
    return v.is_string() && std::find(m.missing.begin(), m.missing.end(), v.get<std::string>()) == m.missing.end();
  };
  // The const lookup needs the key to exist; read_model_manifest has already refused a model
  // without it.
  const json& fr = model["FileReferences"];
  auto require_list = [](const json& value, const char* key, const std::string& what, const std::string& ref) {
    if (!value.contains(key) || !value[key].is_array())
      throw ApiError(422, what + "“" + ref + "”缺少 " + key + "，不是有效的" + what + "。");
  };
  if (fr.contains("Physics") && present(fr["Physics"])) {
    auto ref = fr["Physics"].get<std::string>();
    require_list(parse_file(folder, ref, "物理文件"), "PhysicsSettings", "物理文件", ref);
  }
  if (fr.contains("Pose") && present(fr["Pose"])) {
    auto ref = fr["Pose"].get<std::string>();
    require_list(parse_file(folder, ref, "姿势文件"), "Groups", "姿势文件", ref);
  }
  // No particular list is required of these two kinds; being a JSON object is enough.
  for (const char* key : {"DisplayInfo", "UserData"})
    if (fr.contains(key) && present(fr[key])) parse_file(folder, fr[key].get<std::string>(), "模型附带的文件");
  if (fr.contains("Expressions") && fr["Expressions"].is_array())
    for (auto& item : fr["Expressions"])
      if (item.is_object() && present(item.value("File", json())))
        parse_file(folder, item["File"].get<std::string>(), "表情文件");
  if (fr.contains("Motions") && fr["Motions"].is_object())
    for (auto& [group, list] : fr["Motions"].items())
      if (list.is_array())
        for (auto& item : list)
          if (item.is_object() && present(item.value("File", json()))) {
            auto ref = item["File"].get<std::string>();
            require_list(parse_file(folder, ref, "动作文件"), "Curves", "动作文件", ref);
          }
}

}  // namespace

// A file shorter than five bytes fails the read and gives -1. The version byte is widened as
// unsigned, so 0x80 becomes 128 and cannot be confused with the negative result.
int moc3_version(const fs::path& moc3) {
  std::ifstream in(moc3, std::ios::binary);
  char head[5] = {};
  if (!in.read(head, 5) || std::string_view(head, 4) != "MOC3") return -1;
  return static_cast<unsigned char>(head[4]);
}

std::vector<std::string> check_model(const ModelManifest& m) {
  std::set<std::string> drawables = check_moc(m);
  check_textures(m);
  json model = json::parse(read_bytes(m.model3, kMaxJsonBytes, m.model3.filename().string()), nullptr, false);
  check_json_files(m, model);
  std::vector<std::string> warnings;
  for (auto& ref : m.missing) warnings.push_back("缺少可选文件“" + ref + "”，已跳过。");
  if (auto areas = model.find("HitAreas"); areas != model.end() && areas->is_array())
    for (auto& area : *areas) {
      // An area without a string Id gets an empty one, which normally matches no drawable and so
      // leads to a warning instead of an exception.
      std::string id = area.is_object() && area.value("Id", json()).is_string() ? area["Id"].get<std::string>() : "";
      if (drawables.count(id)) continue;
      // The warning shows the area's Name when it is a string, otherwise the Id.
      bool named = area.is_object() && area.value("Name", json()).is_string();
      warnings.push_back("触摸区域“" + (named ? area["Name"].get<std::string>() : id) + "”不对应模型中的图形，点击时按整体处理。");
    }
  return warnings;
}

}  // namespace nuvolet::backend
