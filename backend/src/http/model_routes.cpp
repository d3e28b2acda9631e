// The imported-model routes of the backend: import by path (checked with our runtime first),
// rename, delete with the files and the preview picture.
#include <iostream>

#include "http/http_server.hpp"
#include "models/model_check.hpp"
#include "models/model_import.hpp"
#include "http/validation.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Companions whose model is deleted show this one instead.
constexpr const char* kDefaultModelKey = "mao_pro_zh";

int64_t model_id(const std::string& text) {
  auto id = parse_id(text);
  if (!id) throw ApiError(404, "没有这个导入的模型。");
  return *id;
}

}  // namespace

json BackendServer::import_model(const std::string& body) {
  ImportRequest r = parse_import_request(parse_json_object(body));
  // From unpacking to the preview the import holds the data folder as every request does: a move
  // of the data waits for it, so nothing is unpacked into a folder that is being moved away.
  return workspace_->with_store([&](Store& st, const fs::path& dir) {
    ImportSource source(fs::path(r.model_path), dir / "live2d" / "imported");
    if (seams_.import_hook) seams_.import_hook("opened");
    CheckedImport checked = check_import(source);
    std::string name = r.name.empty() ? source.suggested_name() : r.name;
    ImportedModel model;
    {
      std::lock_guard lock(install_mutex_);
      model = add_model_copy(st, dir, checked.manifest, name, "path", [](int64_t id) { return "user-" + std::to_string(id); });
    }
    // The picker shows the picture at once; drawing it now also proves the copy reads back. The
    // model is stored by now: a picture that fails is a warning, never a failed import.
    fs::path model3 = dir / "live2d" / "imported" / model.folder / fs::path(model.model_path).filename();
    auto picture = previews_.picture(dir, Previews::imported_name(model.id), model3);
    if (!picture && previews_.available()) checked.warnings.push_back("无法生成预览图，卡片上将显示模型名称。");
    json out = to_json(model);
    out["warnings"] = checked.warnings;
    return out;
  });
}

json BackendServer::rename_imported_model(const std::string& id_text, const std::string& body) {
  int64_t id = model_id(id_text);
  std::string name = parse_rename_model_request(parse_json_object(body));
  auto model = workspace_->with_store([&](Store& st, const fs::path&) { return st.rename_imported_model(id, name); });
  if (!model) throw ApiError(404, "没有这个导入的模型。");
  return to_json(*model);
}

json BackendServer::delete_imported_model(const std::string& id_text) {
  int64_t id = model_id(id_text);
  return workspace_->with_store([&](Store& st, const fs::path& dir) {
    std::lock_guard lock(install_mutex_);
    auto deleted = st.delete_imported_model(id, kDefaultModelKey);
    if (!deleted) throw ApiError(404, "没有这个导入的模型。");
    auto& [model, companions] = *deleted;
    std::error_code ec;
    fs::path root = dir / "live2d" / "imported";
    if (is_single_name(model.folder))
      fs::remove_all(root / model.folder, ec);
    if (ec) std::cerr << "nuvolet-backend: could not remove " << (root / model.folder) << ": " << ec.message() << "\n";
    fs::remove(dir / "previews" / (Previews::imported_name(id) + ".png"), ec);
    return json{{"id", id}, {"companions_reset", companions}, {"fallback_model", kDefaultModelKey}};
  });
}

}  // namespace nuvolet::backend
