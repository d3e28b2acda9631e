// Smaller copies of a model's textures, made when the application is built, so that a model drawn
// small fetches and decodes a texture of the size it needs instead of halving a large one at load.
#pragma once

#include <filesystem>
#include <string>

#include "l2d/png_io.hpp"

namespace l2d {

/** Textures are halved while both sides stay at least this long. */
inline constexpr int kSmallestHalvedSide = 256;

/**
 * The texture at half its size (odd sides round down), each texel the mean of the 2 x 2 texels it
 * covers weighted by their alpha: the level below it in a mip chain of premultiplied texels,
 * stored straight again.
 */
png::Image halve_texture(const png::Image& image);

/**
 * Writes the halved copies of every texture a model3.json names beside the texture
 * ("texture_00.png" -> "texture_00.1.png", "texture_00.2.png", ...) while both sides stay at least
 * kSmallestHalvedSide, and the list of them next to the model3.json ("<name>.texture-levels.json":
 * for each texture in order, its size and its halved copies relative to the model3.json's folder).
 * Copies already newer than their texture are kept.
 */
bool write_texture_levels(const std::filesystem::path& model3_json, std::string* error);

}  // namespace l2d
