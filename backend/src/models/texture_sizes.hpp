// The sizes of a model's textures as their PNG headers declare them, held against the budget of
// decoded pixels before anything is decoded: a PNG of a few bytes can declare 16384 × 16384.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuvolet::backend {

struct TextureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Width and height from the header of a PNG file (its signature and first chunk, IHDR), without
// decoding; nullopt when the file does not start as a PNG does.
std::optional<TextureSize> png_size(const std::filesystem::path& file);

// Checks the textures `textures` (paths relative to `folder`, in the order the model lists them)
// against nuvolet::common::kMaxTextureSide and kModelTexturePixelBudget. Throws ApiError(422) with
// a sentence for the user naming the texture or the total that is too large, or a texture that is
// not a PNG.
void check_texture_budget(const std::filesystem::path& folder, const std::vector<std::string>& textures);

}  // namespace nuvolet::backend
