// The application icon, a small cloud, drawn in code.
#pragma once

#include <cstdint>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace nuvolet::gtk {

struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // ARGB32, network byte order, not premultiplied (StatusNotifierItem)
};

// The cloud at one square size.
IconPixmap cloud_pixmap(int size);

// The cloud as a pixbuf (window icons).
GdkPixbuf* cloud_pixbuf(int size);

}  // namespace nuvolet::gtk
