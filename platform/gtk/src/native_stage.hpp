// The character drawn by the shell under the transparent web view: the page's stage channel
// ("nuvoletStage") feeds a StageReplica, whose picture a cairo surface wraps; its changed
// regions are drawn by a drawing area lying under the view. The web process then composites nothing
// while the character moves: only the bubble and menus.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include "nuvolet/assets.hpp"
#include "nuvolet/stage_replica.hpp"

namespace nuvolet::gtk {

// The program's own files (the built-in assets) as the stage reads them.
StageReplica::FileReader program_files(const AssetTable* assets);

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

  // Runs once the page's model has been drawn in the same place and size for a while (after it
  // was loaded, or moved or resized), with its message when every file came by path (null
  // otherwise: its bytes are not kept) and a frame of it at rest: the values of its first frame
  // (the model as loaded) in the place and size of its latest.
  using ModelSettled = std::function<void(const nlohmann::json* by_paths, const nlohmann::json& frame)>;
  void on_model_settled(ModelSettled callback) { on_model_settled_ = std::move(callback); }

  // Draws a model made before the page had loaded (the character last drawn) with a frame of it,
  // until the page hands over its own. False when the frame does not fit the model.
  bool show_early(StageReplica::PreparedModel model, const nlohmann::json& frame);

  // The page's character is ready: a model shown early that the page has not handed over since
  // (no companion now, or none reachable) is let go. True when one was.
  bool page_ready();

 private:
  // Takes a message for the replica and shows what it changed.
  void take(const nlohmann::json& message);
  void show(StageReplica::Change change);
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  void mark_changed(const StageRect& r);
  void ensure_surface();

  GtkWidget* area_ = nullptr;
  cairo_surface_t* surface_ = nullptr;
  StageReplica replica_;
  std::function<void()> on_first_drawn_;
  void page_frame(const nlohmann::json& frame);
  static gboolean on_settled(gpointer self);

  ModelSettled on_model_settled_;
  bool page_model_ = false;        // the replica holds a model the page handed over:
  nlohmann::json page_first_;      // its first frame (empty until drawn),
  nlohmann::json page_place_;      // and the place and size of its latest (the frame's header)
  guint settle_timer_ = 0;
};

}  // namespace nuvolet::gtk
