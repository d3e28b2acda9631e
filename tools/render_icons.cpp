// nuvolet-render-icons: writes the application icon for installation.
//
//   nuvolet-render-icons OUT_DIR
//
// Writes OUT_DIR/64x64.png, OUT_DIR/128x128.png and OUT_DIR/scalable.svg, the same cloud the
// windows and the tray show.
#include <cstdio>
#include <filesystem>
#include <string>

#include <cairo-svg.h>
#include <cairo.h>

#include "cloud_drawing.hpp"

namespace fs = std::filesystem;

namespace {

// Creation and drawing are not checked separately: cairo turns a failed surface or context into an
// inert error object, so the failure shows up in the status of the final PNG write.
bool write_png(const fs::path& file, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  nuvolet::draw_cloud(cr, size);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

bool write_svg(const fs::path& file, int size) {
  cairo_surface_t* surface = cairo_svg_surface_create(file.c_str(), size, size);
  cairo_t* cr = cairo_create(surface);
  nuvolet::draw_cloud(cr, size);
  cairo_destroy(cr);
  // Finishing completes the SVG output, so the status must be read after this call to include
  // write errors, and before the surface is destroyed.
  cairo_surface_finish(surface);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nuvolet-render-icons OUT_DIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  std::error_code error;
  // An existing directory makes this return false without setting error, so the check below tests
  // error instead of the result.
  fs::create_directories(out, error);
  // Evaluation stops at the first failure, leaving icons already written in place.
  if (error || !write_png(out / "64x64.png", 64) || !write_png(out / "128x128.png", 128) ||
      !write_svg(out / "scalable.svg", 128)) {
    std::fprintf(stderr, "nuvolet-render-icons: cannot write the icons into %s\n", out.c_str());
    return 1;
  }
  return 0;
}
