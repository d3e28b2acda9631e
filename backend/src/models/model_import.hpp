// Models the user imports by path: a model3.json, a folder holding one, or a .zip archive. The
// source is opened (an archive unpacked into a scratch folder), checked with our runtime, and
// given a name.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "models/model_files.hpp"
#include "models/zip_archive.hpp"

namespace nuvolet::backend {

// Scratch folders beside the imported models (under <data>/live2d/imported/): an archive being
// unpacked, a model's copy being installed. Each is removed when its step ends; a crash can leave
// them behind, and remove_import_scratch clears those away at start.
enum class ScratchKind { unpack, staging };
// A new scratch folder's name: ".unpack-" or ".staging-" and a random suffix.
std::string scratch_folder_name(ScratchKind kind);
void remove_import_scratch(const std::filesystem::path& imported_root);

// Removes a file or a folder tree with at most one folder open at a time (fs::remove_all keeps one
// open per level, so a tree deeper than the limit of open files defeats it). Links are removed,
// never followed. False when something could not be removed.
bool remove_tree(const std::filesystem::path& root);

class ImportSource {
 public:
  // Opens `path` (absolute). An archive is unpacked into a new folder under `scratch_root`,
  // removed again with this object. Throws ApiError(422) with a sentence for the user.
  ImportSource(const std::filesystem::path& path, const std::filesystem::path& scratch_root, const ZipLimits& limits = {});
  ~ImportSource();
  ImportSource(const ImportSource&) = delete;
  ImportSource& operator=(const ImportSource&) = delete;

  const std::filesystem::path& model3() const { return model3_; }
  // The archive's or the folder's name, for an import that brings no name of its own.
  const std::string& suggested_name() const { return suggested_name_; }

 private:
  std::filesystem::path model3_;
  std::filesystem::path unpacked_;
  std::string suggested_name_;
};

// The one model3.json of a folder: at its top or, as archives are often packed, in the
// shallowest subfolder that holds one (up to three levels down). Throws when there is none or
// when several models lie at that depth.
std::filesystem::path find_model_in_folder(const std::filesystem::path& folder);

struct CheckedImport {
  ModelManifest manifest;
  std::vector<std::string> warnings;
};
// Reads and checks the source's model: everything the stage needs is present and readable.
CheckedImport check_import(const ImportSource& source);

}  // namespace nuvolet::backend
