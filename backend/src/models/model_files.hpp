// Live2D model folders: reading a model3.json and the files it references, copying a model into
// the data directory, and resolving request paths to files without leaving a folder.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvolet::backend {

struct ModelManifest {
  std::filesystem::path model3;           // the model3.json file
  std::string moc;                        // its Moc reference
  std::vector<std::string> textures;      // its Textures, in order
  std::vector<std::string> references;    // relative paths it names that exist, each inside its folder
  std::vector<std::string> missing;       // optional files it names that do not exist
};

// Reads and checks a model3.json: it must parse, name a Moc file, and every file it names must
// be a relative path that stays inside the model's folder (symbolic links included). The moc3 and
// the textures must exist; a missing motion, sound, expression, physics, pose, display-info or
// user-data file is only listed in `missing`. Throws ApiError(422) with a sentence for the user.
ModelManifest read_model_manifest(const std::filesystem::path& model3_json);

// Copies the model3.json, every referenced file and any preview picture next to it (icon.png,
// preview.png, {name}.png, ...) into `dest`, which must not exist yet. The copied model3.json
// no longer names the missing optional files, so the stage does not try to load them. Returns
// the model3.json's file name.
std::string copy_model(const ModelManifest& manifest, const std::filesystem::path& dest);

// The file under `root` named by the slash-separated `relative` path of a request, or nullopt
// when a segment is empty, ".", "..", hidden, holds a backslash, or the file (after following
// links) lies outside `root` or is not a regular file.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& root, std::string_view relative);

bool is_inside(const std::filesystem::path& root, const std::filesystem::path& candidate);
// A name that is one path segment: not empty, without '/', and not "." or "..".
bool is_single_name(std::string_view name);
std::string content_type_for(const std::filesystem::path& file);

// The first *.model3.json in a folder (the one named like the folder preferred).
std::optional<std::filesystem::path> find_model3(const std::filesystem::path& folder);

}  // namespace nuvolet::backend
