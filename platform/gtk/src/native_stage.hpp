// The character drawn by the shell under the transparent web view: the page's stage channel
// ("nuvoletStage") feeds a StageReplica, whose picture a cairo surface wraps; its changed
// regions are drawn by a drawing area lying under the view. The web process then composites nothing
// while the character moves: only the bubble and menus.
#pragma once

#include <functional>

#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include "nuvolet/stage_replica.hpp"

namespace nuvolet::gtk {

class NativeStage {
 public:
  // `read_file` serves the program's own files (the built-in assets) to the replica.
  // `on_first_drawn` runs once, when a model is first drawn.
  NativeStage(StageReplica::FileReader read_file, std::function<void()> on_first_drawn);
  ~NativeStage();
  NativeStage(const NativeStage&) = delete;
  NativeStage& operator=(const NativeStage&) = delete;

  GtkWidget* widget() const { return area_; }

  // A message from the page's stage channel (see StageReplica); a refused one is dropped with
  // a line on stderr.
  void message(JSCValue* value);

 private:
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  void mark_changed(const StageRect& r);
  void ensure_surface();

  GtkWidget* area_ = nullptr;
  cairo_surface_t* surface_ = nullptr;
  StageReplica replica_;
  std::function<void()> on_first_drawn_;
};

}  // namespace nuvolet::gtk
