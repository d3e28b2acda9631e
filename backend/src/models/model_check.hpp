// What the stage will need of a model, checked before it is imported: the moc3 read by our own
// runtime, the textures within the budget of decoded pixels (read from their headers first) and
// each decoded, and the motion, expression, physics and pose files parsed.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "models/model_files.hpp"

namespace nuvolet::backend {

// The format version byte of a moc3 file, or -1 when it is not one.
int moc3_version(const std::filesystem::path& moc3);

// Checks a manifest's files; throws ApiError(422) with a sentence for the user at the first one
// the stage could not use. Returns the warnings (missing optional files, hit areas naming no
// drawable) that do not stop the import.
std::vector<std::string> check_model(const ModelManifest& manifest);

}  // namespace nuvolet::backend
