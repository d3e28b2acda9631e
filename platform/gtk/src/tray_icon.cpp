#include "tray_icon.hpp"

#include <cmath>

#include <cairo.h>

namespace nuvolet::gtk {
namespace {

// Three overlapping puffs on a flat base, in units of the icon size.
void cloud_path(cairo_t* cr, double s) {
  cairo_new_path(cr);
  cairo_arc(cr, 0.34 * s, 0.60 * s, 0.17 * s, 0, 2 * M_PI);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0.54 * s, 0.46 * s, 0.23 * s, 0, 2 * M_PI);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0.74 * s, 0.62 * s, 0.15 * s, 0, 2 * M_PI);
  cairo_new_sub_path(cr);
  cairo_rectangle(cr, 0.34 * s, 0.58 * s, 0.40 * s, 0.19 * s);
}

cairo_surface_t* draw_cloud(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  // Outline: the cloud drawn a little larger in a soft blue, then the white body on top.
  cairo_save(cr);
  cairo_translate(cr, s * 0.5, s * 0.55);
  cairo_scale(cr, 1.08, 1.12);
  cairo_translate(cr, -s * 0.5, -s * 0.55);
  cloud_path(cr, s);
  cairo_set_source_rgb(cr, 0.33, 0.56, 0.86);
  cairo_fill(cr);
  cairo_restore(cr);
  cloud_path(cr, s);
  cairo_pattern_t* shade = cairo_pattern_create_linear(0, 0.25 * s, 0, 0.8 * s);
  cairo_pattern_add_color_stop_rgb(shade, 0, 1, 1, 1);
  cairo_pattern_add_color_stop_rgb(shade, 1, 0.85, 0.92, 1);
  cairo_set_source(cr, shade);
  cairo_fill(cr);
  cairo_pattern_destroy(shade);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

}  // namespace

IconPixmap cloud_pixmap(int size) {
  cairo_surface_t* surface = draw_cloud(size);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  IconPixmap icon{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Cairo keeps premultiplied native-endian 32-bit words.
      const auto px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      std::uint32_t a = px >> 24, r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      if (a != 0 && a != 255) {
        r = r * 255 / a;
        g = g * 255 / a;
        b = b * 255 / a;
      }
      std::uint8_t* out = &icon.argb[(static_cast<std::size_t>(y) * size + x) * 4];
      out[0] = static_cast<std::uint8_t>(a);
      out[1] = static_cast<std::uint8_t>(r);
      out[2] = static_cast<std::uint8_t>(g);
      out[3] = static_cast<std::uint8_t>(b);
    }
  }
  cairo_surface_destroy(surface);
  return icon;
}

GdkPixbuf* cloud_pixbuf(int size) {
  IconPixmap icon = cloud_pixmap(size);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const std::uint8_t* in = &icon.argb[(static_cast<std::size_t>(y) * size + x) * 4];
      guchar* out = pixels + y * stride + x * 4;
      out[0] = in[1];
      out[1] = in[2];
      out[2] = in[3];
      out[3] = in[0];
    }
  }
  return pixbuf;
}

}  // namespace nuvolet::gtk
