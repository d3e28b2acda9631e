#include "cloud_drawing.hpp"

#include <cmath>

namespace nuvolet {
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

}  // namespace

void draw_cloud(cairo_t* cr, double s) {
  cairo_save(cr);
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
  cairo_restore(cr);
}

}  // namespace nuvolet
