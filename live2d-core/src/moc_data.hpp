// Parsed and validated contents of a moc3 file. Every index stored here has
// been checked against the array it refers to, so evaluation may index freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "l2d/core.hpp"

namespace l2d {

// A range [begin, begin + count) into another array.
struct Span {
  int32_t begin = 0;
  int32_t count = 0;
};

// Keyform binding: the parameter bindings whose keys span a grid of keyforms.
struct KeyformBinding {
  Span bindings;  // into MocData::binding_indices
};

// Blend shape: additive keyforms applied to one target object.
struct BlendShape {
  int32_t target = 0;
  Span keyform_bindings;  // into MocData::bs_keyform_bindings
};

struct BlendShapeKeyformBinding {
  int32_t parameter_binding = 0;  // into MocData::bs_parameter_bindings
  Span keyforms;                  // delta keyforms, one per key, in the target kind's keyform arrays
  Span constraints;               // into MocData::bs_constraint_indices
};

struct BlendShapeParameterBinding {
  Span keys;  // into MocData::keys
  int32_t base_key = 0;
};

struct BlendShapeConstraint {
  int32_t parameter = 0;
  Span values;  // into bs_constraint_keys / bs_constraint_weights
};

struct MocData {
  uint32_t version = 0;
  CanvasInfo canvas;

  // Identifiers, stored back to back, each NUL-terminated.
  std::vector<char> id_chars;

  // Parts.
  int32_t part_count = 0;
  std::vector<uint32_t> part_id_offsets;  // into id_chars
  std::vector<int32_t> part_binding;      // keyform binding index
  std::vector<Span> part_keyforms;        // into part_kf_draw_orders
  std::vector<uint8_t> part_enabled;
  std::vector<int32_t> part_parent;
  std::vector<float> part_kf_draw_orders;
  std::vector<int32_t> part_order;  // parents before children

  // Deformers (warp or rotation).
  int32_t deformer_count = 0;
  std::vector<uint32_t> deformer_id_offsets;
  std::vector<int32_t> deformer_binding;
  std::vector<uint8_t> deformer_enabled;
  std::vector<int32_t> deformer_parent_part;
  std::vector<int32_t> deformer_parent;
  std::vector<uint8_t> deformer_type;  // 0 warp, 1 rotation
  std::vector<int32_t> deformer_specific;
  std::vector<int32_t> deformer_order;  // parents before children

  // Warp deformers.
  int32_t warp_count = 0;
  std::vector<int32_t> warp_binding;
  std::vector<Span> warp_keyforms;  // into warp_kf_*
  std::vector<int32_t> warp_vertex_count;
  std::vector<int32_t> warp_rows, warp_cols;
  std::vector<uint8_t> warp_quad;  // bilinear cells instead of two triangles
  std::vector<float> warp_kf_opacity;
  std::vector<int32_t> warp_kf_positions;  // begin into keyform_positions (floats)
  std::vector<int32_t> warp_kf_multiply, warp_kf_screen;  // into colour arrays

  // Rotation deformers.
  int32_t rotation_count = 0;
  std::vector<int32_t> rotation_binding;
  std::vector<Span> rotation_keyforms;
  std::vector<float> rotation_base_angle;
  std::vector<float> rot_kf_opacity, rot_kf_angle, rot_kf_x, rot_kf_y, rot_kf_scale;
  std::vector<uint8_t> rot_kf_reflect_x, rot_kf_reflect_y;
  std::vector<int32_t> rot_kf_multiply, rot_kf_screen;

  // Art meshes (drawables).
  int32_t mesh_count = 0;
  std::vector<uint32_t> mesh_id_offsets;
  std::vector<int32_t> mesh_binding;
  std::vector<Span> mesh_keyforms;
  std::vector<uint8_t> mesh_enabled;
  std::vector<int32_t> mesh_parent_part;
  std::vector<int32_t> mesh_parent_deformer;
  std::vector<int32_t> mesh_texture;
  std::vector<uint8_t> mesh_flags;  // ConstantFlag bits
  std::vector<int32_t> mesh_vertex_count;
  std::vector<int32_t> mesh_uv_begin;  // into uvs (floats)
  std::vector<Span> mesh_indices;      // into position_indices
  std::vector<Span> mesh_masks;        // into mask_meshes
  std::vector<float> mesh_kf_opacity, mesh_kf_draw_order;
  std::vector<int32_t> mesh_kf_positions;
  std::vector<int32_t> mesh_kf_multiply, mesh_kf_screen;

  // Parameters.
  int32_t parameter_count = 0;
  std::vector<uint32_t> parameter_id_offsets;
  std::vector<float> parameter_max, parameter_min, parameter_default;
  std::vector<uint8_t> parameter_repeat;
  std::vector<Span> parameter_bindings;  // into binding_keys
  std::vector<int32_t> parameter_type;
  std::vector<Span> parameter_keys;       // into keys (the parameter's own key list)
  std::vector<Span> parameter_bs_bindings;  // into bs_parameter_bindings

  // Shared tables.
  std::vector<float> keyform_positions;
  std::vector<int32_t> binding_indices;  // keyform binding -> parameter binding
  std::vector<KeyformBinding> keyform_bindings;
  std::vector<Span> binding_keys;        // parameter binding -> keys
  std::vector<int32_t> binding_parameter;  // parameter binding -> parameter (-1 none)
  std::vector<float> keys;
  std::vector<float> uvs;
  std::vector<uint16_t> position_indices;
  std::vector<int32_t> mask_meshes;
  std::vector<uint16_t> mesh_triangles;       // per mesh, each triangle reversed
  std::vector<int32_t> mesh_triangle_begin;  // into mesh_triangles
  std::vector<float> mesh_uvs;                // per mesh, v flipped
  std::vector<int32_t> mesh_uvs_begin;        // into mesh_uvs

  // Draw order groups.
  std::vector<Span> group_objects;
  std::vector<int32_t> group_max_order, group_min_order;
  std::vector<int32_t> object_type;  // 0 art mesh, 1 part
  std::vector<int32_t> object_index;
  std::vector<int32_t> object_self;  // for parts: the group they open (-1 none)

  // Glue.
  int32_t glue_count = 0;
  std::vector<int32_t> glue_binding;
  std::vector<Span> glue_keyforms;
  std::vector<int32_t> glue_mesh_a, glue_mesh_b;
  std::vector<Span> glue_infos;
  std::vector<float> glue_info_weight;
  std::vector<uint16_t> glue_info_index;
  std::vector<float> glue_kf_intensity;

  // Keyform colours (r, g, b per entry).
  std::vector<float> multiply_rgb, screen_rgb;

  // Blend shapes.
  std::vector<BlendShapeParameterBinding> bs_parameter_bindings;
  std::vector<int32_t> bs_binding_parameter;  // bs parameter binding -> parameter
  std::vector<BlendShapeKeyformBinding> bs_keyform_bindings;
  std::vector<BlendShape> bs_warps, bs_meshes, bs_parts, bs_rotations, bs_glues;
  std::vector<int32_t> bs_constraint_indices;
  std::vector<BlendShapeConstraint> bs_constraints;
  std::vector<float> bs_constraint_keys, bs_constraint_weights;

  const char* id(uint32_t offset) const { return id_chars.data() + offset; }
};

}  // namespace l2d
