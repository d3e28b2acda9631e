// The picture size a PNG file declares in its header (IHDR), read without decoding anything, so a
// texture's cost can be weighed against the budget (texture_budget.hpp) first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nuvolet::common {

struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// nullopt when the bytes do not begin with a PNG signature and its IHDR chunk.
inline std::optional<PngSize> png_size(const uint8_t* data, std::size_t size) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data == nullptr || size < 24) return std::nullopt;
  for (int i = 0; i < 8; ++i)
    if (data[i] != kSignature[i]) return std::nullopt;
  const auto be32 = [data](std::size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) | uint32_t{data[at + 3]};
  };
  if (be32(8) != 13 || data[12] != 'I' || data[13] != 'H' || data[14] != 'D' || data[15] != 'R') return std::nullopt;
  return PngSize{be32(16), be32(20)};
}

}  // namespace nuvolet::common
