// Still pictures of Live2D models: the model at its default parameters, drawn by
// a software rasterizer into a PNG with a transparent background.
#pragma once

#include <filesystem>
#include <string>

namespace l2d {

// Draws the model described by a model3.json (its moc3 and textures are resolved
// relative to it) at default parameters, fitted into width x height pixels, and
// writes out_png. On failure returns false and sets *error (if given).
bool render_model_preview(const std::filesystem::path& model3_json, const std::filesystem::path& out_png,
                          int width, int height, std::string* error);

}  // namespace l2d
