// How many texture pixels one Live2D model may decode, for the backend's import and previews and
// for the shell's replica. Real models use one to four textures of at most 4096 × 4096; a PNG can
// declare any size in a few bytes, so its header is read against this before it is decoded.
#pragma once
#include <cstdint>

namespace nuvolet::common {

// The largest side of one texture, and the pixels of all of a model's textures together
// (four 4096 × 4096 pages: 256 MiB decoded as RGBA).
inline constexpr uint32_t kMaxTextureSide = 8192;
inline constexpr uint64_t kModelTexturePixelBudget = 4ull * 4096 * 4096;

}  // namespace nuvolet::common
