/*
 * Shows the picture held by a StageReplica in a GTK drawing area. Page messages and models
 * prepared ahead both go to the replica, and the change it reports decides how much of the area
 * show() queues for redrawing. The cairo surface shares the replica's pixels, so show() matches it
 * to the picture before anything is marked or queued. A model from the page takes precedence over
 * one shown early; when its place has held still long enough, a frame of it is handed to
 * on_model_settled_.
 */
#include "native_stage.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <malloc.h>

namespace nuvolet::gtk {

// The reader keeps only the pointer, so the table must outlive it; CharacterMemory also calls it
// on its worker thread. A null table gives a reader that finds nothing.
StageReplica::FileReader program_files(const AssetTable* assets) {
  return [assets](std::string_view path) -> std::optional<std::string> {
    const AssetEntry* entry = assets ? find_asset_entry(*assets, path) : nullptr;
    return entry ? decompress_entry(*entry) : std::nullopt;
  };
}

NativeStage::NativeStage(StageReplica::FileReader read_file, std::function<void()> on_first_drawn)
    : replica_(std::move(read_file), StageReplica::Order::bgra), on_first_drawn_(std::move(on_first_drawn)) {
  area_ = gtk_drawing_area_new();
  // A new widget's reference is floating; sinking it gives this object a reference of its own, so
  // the area stays valid until the destructor even if its container drops it.
  g_object_ref_sink(area_);
  g_signal_connect(area_, "draw", G_CALLBACK(on_draw), this);
}

// The timer and the draw handler both hold `this`, and the area may live on in its container, so
// both are cut off first. The surface goes before the replica whose pixels it borrows, since
// members are destroyed after this body.
NativeStage::~NativeStage() {
  if (settle_timer_) g_source_remove(settle_timer_);
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
  if (surface_) cairo_surface_destroy(surface_);
}

void NativeStage::message(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  // With exceptions off, text that is not JSON gives a discarded value instead of throwing.
  const nlohmann::json message = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  take(message);
}

void NativeStage::take(const nlohmann::json& message) {
  const std::string type = stage_message_type(message);
  const StageReplica::Change change = replica_.handle(message);
  // A refused message returns before the page's state is touched.
  if (!replica_.error().empty()) {
    std::fprintf(stderr, "nuvolet: the stage refused a message: %s\n", replica_.error().c_str());
    return;
  }
  if (type == "model") {
    page_model_ = true;
    // Forgetting the frame and place keeps the former model's out of the new one's record. A timer
    // still running finds no first frame and does nothing.
    page_first_ = nullptr;
    page_place_ = nullptr;
    // A model's files passed through the heap (its text, base64 and PNG): give the pages back.
    malloc_trim(0);
  } else if (type == "release") {
    page_model_ = false;
    page_first_ = page_place_ = nullptr;
    if (settle_timer_) g_source_remove(settle_timer_);
    settle_timer_ = 0;
  } else if (message.is_array() && page_model_) {
    page_frame(message);
  }
  show(change);
}

// How long the page's model must stay in the same place and size to be taken as settled.
constexpr guint kSettleMs = 2000;

// Keeps the model's first frame whole and watches the leading kFrameParameters values, the place
// and size, of every later one. The frame needs at least that many entries. Only a change of place
// restarts the timer, so a model that merely animates still settles: if its last move comes at 500
// ms, on_settled runs at about 2500 ms.
void NativeStage::page_frame(const nlohmann::json& frame) {
  if (page_first_.is_null()) page_first_ = frame;
  nlohmann::json place(frame.begin(), frame.begin() + kFrameParameters);
  if (place == page_place_) return;
  page_place_ = std::move(place);
  if (settle_timer_) g_source_remove(settle_timer_);
  settle_timer_ = g_timeout_add(kSettleMs, on_settled, this);
}

gboolean NativeStage::on_settled(gpointer self) {
  auto* stage = static_cast<NativeStage*>(self);
  // The source ends with this call, so its id is cleared lest a later g_source_remove be given a
  // dead one.
  stage->settle_timer_ = 0;
  if (!stage->on_model_settled_ || stage->page_first_.is_null()) return G_SOURCE_REMOVE;
  nlohmann::json frame = stage->page_first_;
  // The settled place overwrites the leading values and the first frame's other values stay, so
  // the record has the model's initial parameters at its final position.
  std::copy(stage->page_place_.begin(), stage->page_place_.end(), frame.begin());
  const nlohmann::json& by_paths = stage->replica_.model_by_paths();
  stage->on_model_settled_(by_paths.is_null() ? nullptr : &by_paths, frame);
  return G_SOURCE_REMOVE;
}

// Answers true only when the frame was accepted. If the replica refuses it, the adopted model is
// released again, so has_model() does not go on reporting a character that was never shown.
bool NativeStage::show_early(StageReplica::PreparedModel model, const nlohmann::json& frame) {
  if (page_model_) return false;  // the page was quicker
  replica_.adopt(std::move(model));
  const StageReplica::Change change = replica_.handle(frame);
  if (!replica_.error().empty()) {
    replica_.handle(nlohmann::json{{"type", "release"}});
    return false;
  }
  show(change);
  return true;
}

// Lets the early character go when the page has sent no model of its own, and answers whether
// there was one to let go.
bool NativeStage::page_ready() {
  if (page_model_ || !replica_.has_model()) return false;
  show(replica_.handle(nlohmann::json{{"type", "release"}}));
  return true;
}

void NativeStage::show(StageReplica::Change change) {
  if (change == StageReplica::Change::none) return;
  ensure_surface();
  if (!surface_) return;
  if (replica_.has_model() && replica_.frames() > 0 && on_first_drawn_) {
    // Moved out and cleared before the call, so it runs once even if the callback leads back into
    // show().
    auto first = std::move(on_first_drawn_);
    on_first_drawn_ = nullptr;
    first();
  }
  // Redrawing the whole area also repaints any spot the picture has moved away from.
  if (change == StageReplica::Change::all) {
    mark_changed(StageRect{0, 0, replica_.width(), replica_.height()});
    gtk_widget_queue_draw(area_);
    return;
  }
  const double r = replica_.resolution();
  for (const StageRect& rect : replica_.regions()) {
    mark_changed(rect);
    // Device pixels of the picture to logical pixels of the window, rounded outwards.
    const int x0 = static_cast<int>(std::floor(replica_.left() + rect.x0 / r));
    // At resolution 2 with left 10, a region from 3 to 8 spans 11.5 to 14, so x runs from 11 to 14
    // and the strip is 3 wide.
    const int y0 = static_cast<int>(std::floor(replica_.top() + rect.y0 / r));
    const int x1 = static_cast<int>(std::ceil(replica_.left() + rect.x1 / r));
    const int y1 = static_cast<int>(std::ceil(replica_.top() + rect.y1 / r));
    gtk_widget_queue_draw_area(area_, x0, y0, x1 - x0, y1 - y0);
  }
}

void NativeStage::ensure_surface() {
  const int width = replica_.width(), height = replica_.height();
  // The surface lies over the replica's own picture (premultiplied BGRA: cairo's ARGB32 in
  // memory), which moves when its size changes.
  auto* pixels = const_cast<uint8_t*>(replica_.pixels());
  if (width <= 0 || height <= 0 || !pixels) return;
  // The surface is reused from frame to frame and rebuilt only when the pixels have moved or the
  // size differs; cairo neither copies nor frees the buffer.
  if (!surface_ || cairo_image_surface_get_data(surface_) != pixels || cairo_image_surface_get_width(surface_) != width ||
      cairo_image_surface_get_height(surface_) != height) {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, width * 4);
  }
  // Set on each call because the resolution can change while the pixel size stays the same. At 2,
  // a picture 600 pixels wide covers 300 logical units.
  cairo_surface_set_device_scale(surface_, replica_.resolution(), replica_.resolution());
}

void NativeStage::mark_changed(const StageRect& r) {
  // The replica writes the pixels without cairo knowing, so cairo must be told, or it may go on
  // using something it cached from them.
  cairo_surface_mark_dirty_rectangle(surface_, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0);
}

gboolean NativeStage::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* stage = static_cast<NativeStage*>(self);
  // Nothing is painted until a first picture exists. FALSE lets further draw handlers run.
  if (!stage->surface_) return FALSE;
  cairo_set_source_surface(cr, stage->surface_, stage->replica_.left(), stage->replica_.top());
  cairo_paint(cr);
  return FALSE;
}

}  // namespace nuvolet::gtk
