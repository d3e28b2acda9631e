// The application's cloud, drawn with cairo onto any surface (window and tray icons, the
// installed PNG and SVG icons). Needs cairo only, so build tools can link it.
#pragma once

#include <cairo.h>

namespace nuvolet {

// Draws the cloud into the square (0, 0, size, size) of `cr`; the rest stays untouched.
void draw_cloud(cairo_t* cr, double size);

}  // namespace nuvolet
