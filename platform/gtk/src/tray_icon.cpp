/*
 * Draws the cloud into a Cairo surface and hands it out in two byte layouts. The ARGB form with
 * straight alpha is computed from Cairo's pixels, and the pixbuf form is that same result with its
 * bytes reordered, so the two cannot differ in shape or colour.
 */
#include "tray_icon.hpp"

#include "cloud_drawing.hpp"

namespace nuvolet::gtk {
namespace {

cairo_surface_t* cloud_surface(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  draw_cloud(cr, size);
  cairo_destroy(cr);
  // Pending drawing has to reach memory before the pixels are read directly.
  cairo_surface_flush(surface);
  return surface;
}

}  // namespace

IconPixmap cloud_pixmap(int size) {
  cairo_surface_t* surface = cloud_surface(size);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  IconPixmap icon{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Cairo keeps premultiplied native-endian 32-bit words.
      const auto px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      std::uint32_t a = px >> 24, r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      // Undoes the premultiplication: half-transparent white, stored as a = 128 and r = 128, gives
      // 128 * 255 / 128 = 255. Alpha 0 is skipped because it would divide by zero.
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
  // Rows may be padded beyond size * 4 bytes, so they are stepped by the stride.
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
  // The caller owns this reference.
  return pixbuf;
}

}  // namespace nuvolet::gtk
