// C entry points of the WebAssembly build. The JavaScript facade (facade.js)
// calls only these; each model handle carries a table of the addresses and
// counts of the model's arrays so the facade can wrap them as typed arrays.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <string>

#include "l2d/core.hpp"
#include "l2d/draw.hpp"
#include <vector>

namespace {

std::string g_last_error;

// Slot numbers of the layout table; facade.js uses the same numbers.
enum Slot : int {
  kCanvas,
  kParameterCount, kParameterIds, kParameterTypes, kParameterMinimums, kParameterMaximums,
  kParameterDefaults, kParameterKeyCounts, kParameterKeyValues, kParameterValues, kParameterRepeats,
  kPartCount, kPartIds, kPartParents, kPartOpacities,
  kDrawableCount, kDrawableIds, kConstantFlags, kTextureIndices, kParentParts, kMaskCounts, kMasks,
  kVertexCounts, kIndexCounts, kIndices, kUvs, kDynamicFlags, kDrawOrders, kRenderOrders,
  kOpacities, kMultiplyColors, kScreenColors, kPositions,
  kSlotCount
};

template <typename T>
uint32_t addr(T* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

struct ModelHandle {
  std::unique_ptr<l2d::Model> model;
  uint32_t layout[kSlotCount] = {};
};

// A software painter with the regions it last drew, copied out one after another as
// straight-alpha rows.
struct PainterHandle {
  l2d::draw::Painter painter;
  std::vector<l2d::draw::Texture> textures;
  int32_t table[1 + 4 * l2d::draw::Painter::kMaxRegions] = {};  // count, then x, y, width, height each
  std::vector<uint8_t> rows;
  PainterHandle(int w, int h) : painter(w, h) {}
  const int32_t* take() {
    const auto& regions = painter.regions();
    size_t bytes = 0;
    for (const auto& r : regions) bytes += static_cast<size_t>(r.area()) * 4;
    rows.resize(bytes);
    table[0] = 0;
    size_t at = 0;
    for (const auto& r : regions) {
      if (r.empty() || table[0] == l2d::draw::Painter::kMaxRegions) continue;
      int32_t* entry = &table[1 + 4 * table[0]++];
      entry[0] = r.x0;
      entry[1] = r.y0;
      entry[2] = r.width();
      entry[3] = r.height();
      painter.copy_straight(r, rows.data() + at);
      at += static_cast<size_t>(r.area()) * 4;
    }
    return table;
  }
};

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE uint32_t l2dw_version() { return l2d::kLibraryVersion; }
EMSCRIPTEN_KEEPALIVE uint32_t l2dw_latest_moc_version() { return l2d::Moc::kLatestSupportedVersion; }
EMSCRIPTEN_KEEPALIVE void* l2dw_alloc(uint32_t size) { return std::malloc(size ? size : 1); }
EMSCRIPTEN_KEEPALIVE void l2dw_free(void* p) { std::free(p); }
// Bytes currently allocated on the module heap (for memory figures).
EMSCRIPTEN_KEEPALIVE uint32_t l2dw_heap_in_use() { return static_cast<uint32_t>(mallinfo().uordblks); }
EMSCRIPTEN_KEEPALIVE const char* l2dw_last_error() { return g_last_error.c_str(); }

EMSCRIPTEN_KEEPALIVE uint32_t l2dw_peek_version(const uint8_t* data, uint32_t size) {
  return l2d::Moc::peek_version(data, size);
}

EMSCRIPTEN_KEEPALIVE int l2dw_moc_consistent(const uint8_t* data, uint32_t size) {
  return l2d::Moc::check_consistency(data, size) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE l2d::Moc* l2dw_moc_load(const uint8_t* data, uint32_t size) {
  g_last_error.clear();
  auto moc = l2d::Moc::load(data, size, &g_last_error);
  if (!moc && g_last_error.empty()) g_last_error = "moc3 could not be read";
  return moc.release();
}

EMSCRIPTEN_KEEPALIVE uint32_t l2dw_moc_version(const l2d::Moc* moc) { return moc ? moc->version() : 0; }
EMSCRIPTEN_KEEPALIVE void l2dw_moc_release(l2d::Moc* moc) { delete moc; }

EMSCRIPTEN_KEEPALIVE ModelHandle* l2dw_model_create(const l2d::Moc* moc) {
  if (!moc) return nullptr;
  auto model = l2d::Model::create(*moc);
  if (!model) return nullptr;
  auto h = std::make_unique<ModelHandle>();
  l2d::Model& m = *model;
  uint32_t* t = h->layout;
  t[kCanvas] = addr(&m.canvas());
  t[kParameterCount] = static_cast<uint32_t>(m.parameter_count());
  t[kParameterIds] = addr(m.parameter_ids());
  t[kParameterTypes] = addr(m.parameter_types());
  t[kParameterMinimums] = addr(m.parameter_minimum_values());
  t[kParameterMaximums] = addr(m.parameter_maximum_values());
  t[kParameterDefaults] = addr(m.parameter_default_values());
  t[kParameterKeyCounts] = addr(m.parameter_key_counts());
  t[kParameterKeyValues] = addr(m.parameter_key_values());
  t[kParameterValues] = addr(m.parameter_values());
  t[kParameterRepeats] = addr(m.parameter_repeats());
  t[kPartCount] = static_cast<uint32_t>(m.part_count());
  t[kPartIds] = addr(m.part_ids());
  t[kPartParents] = addr(m.part_parent_indices());
  t[kPartOpacities] = addr(m.part_opacities());
  t[kDrawableCount] = static_cast<uint32_t>(m.drawable_count());
  t[kDrawableIds] = addr(m.drawable_ids());
  t[kConstantFlags] = addr(m.drawable_constant_flags());
  t[kTextureIndices] = addr(m.drawable_texture_indices());
  t[kParentParts] = addr(m.drawable_parent_part_indices());
  t[kMaskCounts] = addr(m.drawable_mask_counts());
  t[kMasks] = addr(m.drawable_masks());
  t[kVertexCounts] = addr(m.drawable_vertex_counts());
  t[kIndexCounts] = addr(m.drawable_index_counts());
  t[kIndices] = addr(m.drawable_indices());
  t[kUvs] = addr(m.drawable_vertex_uvs());
  t[kDynamicFlags] = addr(m.dynamic_flags());
  t[kDrawOrders] = addr(m.drawable_draw_orders());
  t[kRenderOrders] = addr(m.drawable_render_orders());
  t[kOpacities] = addr(m.drawable_opacities());
  t[kMultiplyColors] = addr(m.drawable_multiply_colors());
  t[kScreenColors] = addr(m.drawable_screen_colors());
  t[kPositions] = addr(m.drawable_vertex_positions());
  h->model = std::move(model);
  return h.release();
}

EMSCRIPTEN_KEEPALIVE const uint32_t* l2dw_model_layout(const ModelHandle* h) { return h->layout; }
EMSCRIPTEN_KEEPALIVE uint32_t l2dw_model_slot_count() { return kSlotCount; }
EMSCRIPTEN_KEEPALIVE void l2dw_model_update(ModelHandle* h) { h->model->update(); }
EMSCRIPTEN_KEEPALIVE void l2dw_model_reset_dynamic_flags(ModelHandle* h) { h->model->reset_dynamic_flags(); }
EMSCRIPTEN_KEEPALIVE void l2dw_model_release(ModelHandle* h) { delete h; }

EMSCRIPTEN_KEEPALIVE PainterHandle* l2dw_painter_create(int width, int height) { return new PainterHandle(width, height); }
EMSCRIPTEN_KEEPALIVE void l2dw_painter_release(PainterHandle* p) { delete p; }
EMSCRIPTEN_KEEPALIVE void l2dw_painter_resize(PainterHandle* p, int width, int height) { p->painter.resize(width, height); }
EMSCRIPTEN_KEEPALIVE void l2dw_painter_set_step(PainterHandle* p, float pixels) { p->painter.set_step(pixels); }
// Replaces the painter's textures with none (a new model brings its own).
EMSCRIPTEN_KEEPALIVE void l2dw_painter_clear_textures(PainterHandle* p) {
  p->textures.clear();
  p->textures.shrink_to_fit();
  p->painter.invalidate();
}
// Adds a texture of that size: the caller writes straight-alpha RGBA8 rows at the answered
// address, then calls l2dw_painter_finish_texture.
EMSCRIPTEN_KEEPALIVE uint8_t* l2dw_painter_add_texture(PainterHandle* p, int width, int height) {
  p->textures.push_back(l2d::draw::Texture::blank(width, height));
  p->painter.invalidate();
  return p->textures.back().base_pixels();
}
EMSCRIPTEN_KEEPALIVE void l2dw_painter_finish_texture(PainterHandle* p) {
  if (!p->textures.empty()) p->textures.back().finish();
}
// Draws the model (transform: a, b, c, d, tx, ty) and copies out the changed regions;
// answers the address of {count, then x, y, width, height of each}, their rows one after
// another at l2dw_painter_rows.
EMSCRIPTEN_KEEPALIVE const int32_t* l2dw_painter_draw(PainterHandle* p, ModelHandle* h, float a, float b, float c,
                                                      float d, float tx, float ty, float opacity) {
  p->painter.draw(*h->model, p->textures, l2d::draw::Transform{a, b, c, d, tx, ty}, opacity);
  return p->take();
}
// Clears the picture: answers the whole picture as the changed region.
EMSCRIPTEN_KEEPALIVE const int32_t* l2dw_painter_clear(PainterHandle* p) {
  p->painter.clear();
  return p->take();
}
EMSCRIPTEN_KEEPALIVE const uint8_t* l2dw_painter_rows(const PainterHandle* p) { return p->rows.data(); }
EMSCRIPTEN_KEEPALIVE double l2dw_painter_pixels_shaded(const PainterHandle* p) {
  return static_cast<double>(p->painter.stats().pixels_shaded);
}

}  // extern "C"
