// PNG files in and out (libpng), as straight-alpha RGBA8: the preview renderer's pictures and the
// texture check of model imports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace l2d::png {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

bool read_rgba(const std::filesystem::path& file, Image* out, std::string* error);
// The same from a PNG file's bytes in memory.
bool decode_rgba(const uint8_t* data, size_t size, Image* out, std::string* error);
bool write_rgba(const std::filesystem::path& file, const Image& image, std::string* error);

}  // namespace l2d::png
