// Evaluation of a model: parameters -> keyform weights -> deformers -> drawables.
#pragma once

#include <cstdint>
#include <vector>

#include "moc_data.hpp"

namespace l2d {

// Affine-free description of a deformer resolved into root space.
struct DeformerState {
  float opacity = 1;
  float multiply[3] = {1, 1, 1};
  float screen[3] = {0, 0, 0};
  bool enabled = true;
  bool hidden = false;  // a binding's parameter lies outside its keys
  // Rotation deformers: root-space origin, angle (degrees), scale, reflection.
  float x = 0, y = 0, angle = 0, scale = 1;
  bool reflect_x = false, reflect_y = false;
  // Warp deformers: grid points in root space (offset into ModelState::warp_points).
  int32_t points = 0;
  // Per-update constants: rotation sine/cosine; warp affine approximation.
  float cos_a = 1, sin_a = 0;
  float ux[2] = {1, 0}, uy[2] = {0, 1}, ctr[2] = {0, 0};
};

struct ModelState {
  explicit ModelState(const MocData& m);
  void update(const MocData& m);

  // Stable arrays exposed through Model.
  std::vector<const char*> parameter_ids, part_ids, drawable_ids;
  std::vector<int32_t> parameter_key_counts;
  std::vector<const float*> parameter_key_values;
  std::vector<float> parameter_key_storage;
  std::vector<float> parameter_values;
  std::vector<float> part_opacities;
  std::vector<int32_t> mask_counts, index_counts;
  std::vector<const int32_t*> masks;
  std::vector<const uint16_t*> indices;
  std::vector<const float*> uvs;
  std::vector<uint8_t> dynamic_flags;
  std::vector<int32_t> draw_orders, render_orders;
  std::vector<float> opacities, multiply_colors, screen_colors;
  std::vector<float> position_storage;
  std::vector<const float*> positions;

  // Working buffers.
  std::vector<int32_t> binding_index;  // per parameter binding: key index
  std::vector<float> binding_weight;   // per parameter binding: fraction towards the next key
  std::vector<int32_t> kb_begin;       // per keyform binding: first entry in corner_*
  std::vector<int32_t> kb_count;
  std::vector<int32_t> corner_offset;  // keyform offset relative to the object's first keyform
  std::vector<float> corner_weight;
  std::vector<int32_t> kb_t_begin, kb_dims;  // per keyform binding: its fractions in kb_t
  std::vector<float> kb_t;
  mutable std::vector<float> lerp_scratch;
  std::vector<float> part_draw_order, part_opacity_total;
  std::vector<uint8_t> part_enabled_total;
  std::vector<DeformerState> deformers;
  std::vector<float> warp_points;
  std::vector<float> mesh_draw_order;
  std::vector<uint8_t> mesh_visible;
  std::vector<uint8_t> mesh_hidden;           // a binding's parameter lies outside its keys
  std::vector<uint8_t> binding_out_of_range;  // per parameter binding
  std::vector<uint8_t> kb_out_of_range;       // per keyform binding
  // Blend shapes: per blend shape keyform binding, its weight and key position.
  std::vector<float> bs_weight, bs_t;
  std::vector<int32_t> bs_index;
  // Per target (warp, art mesh, part, rotation, glue): its blend shape keyform
  // bindings, as ranges into shape_bindings.
  struct ShapeIndex {
    std::vector<int32_t> begin, count, bindings;
  };
  ShapeIndex warp_shapes, mesh_shapes, part_shapes, rotation_shapes, glue_shapes;
  std::vector<int64_t> sort_scratch;  // (order << 32 | object) while sorting groups
  std::vector<float> prev_opacity;
  std::vector<int32_t> prev_draw_order, prev_render_order;
  std::vector<float> prev_colors;
  // Set by a reset of the dynamic flags; the next update works out the
  // "did change" bits afresh.
  bool flags_reset_pending = false;
};

}  // namespace l2d
