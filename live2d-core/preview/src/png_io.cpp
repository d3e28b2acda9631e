/*
 * Moves straight-alpha RGBA8 pictures between PNG data and memory through libpng's simplified
 * png_image interface. Both readers only begin the read, from a file or from bytes, and then share
 * one function that checks the size, allocates the buffer and decodes. Failures come back as false
 * with a text in the optional error string, and nothing is kept between calls.
 */
#include "l2d/png_io.hpp"

#include <png.h>

#include <cstring>

namespace l2d::png {

namespace {
constexpr png_uint_32 kMaxSide = 16384;

void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}
}  // namespace

namespace {
// Decodes a PNG begun by one of libpng's png_image_begin_read_* calls; `name` for messages.
bool finish_rgba(png_image& image, const std::string& name, Image* out, std::string* error) {
  // Checked before the buffer is allocated, which caps it at 16384 * 16384 * 4 bytes, or 1 GiB.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    set_error(error, "PNG " + name + " has an unsupported size");
    return false;
  }
  // Has to be set before PNG_IMAGE_SIZE, which derives the bytes per pixel from it; libpng
  // converts other PNG kinds to this format.
  image.format = PNG_FORMAT_RGBA;
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  out->rgba.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr)) {
    set_error(error, "cannot decode PNG " + name + ": " + image.message);
    png_image_free(&image);
    return false;
  }
  return true;
}
}  // namespace

bool read_rgba(const std::filesystem::path& file, Image* out, std::string* error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng refuses a png_image whose version is not set; the remaining fields must start at zero.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) {
    set_error(error, "cannot read PNG " + file.string() + ": " + image.message);
    return false;
  }
  return finish_rgba(image, file.string(), out, error);
}

bool decode_rgba(const uint8_t* data, size_t size, Image* out, std::string* error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!data || size == 0 || !png_image_begin_read_from_memory(&image, data, size)) {
    // Without bytes libpng is never called and has left no message to pass on.
    set_error(error, std::string("cannot read PNG: ") + (data && size ? image.message : "no bytes"));
    return false;
  }
  return finish_rgba(image, "in memory", out, error);
}

bool write_rgba(const std::filesystem::path& file, const Image& img, std::string* error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.width);
  image.height = static_cast<png_uint_32>(img.height);
  image.format = PNG_FORMAT_RGBA;
  // libpng takes no buffer length, so the size must match exactly before it reads the rows.
  if (img.width <= 0 || img.height <= 0 || img.rgba.size() != PNG_IMAGE_SIZE(image)) {
    set_error(error, "invalid image for " + file.string());
    return false;
  }
  if (!png_image_write_to_file(&image, file.c_str(), 0, img.rgba.data(), 0, nullptr)) {
    set_error(error, "cannot write PNG " + file.string() + ": " + image.message);
    return false;
  }
  return true;
}

}  // namespace l2d::png
