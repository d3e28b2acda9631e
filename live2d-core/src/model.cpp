// Model: evaluation buffers and the public accessors over them.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "evaluator.hpp"
#include "l2d/core.hpp"
#include "moc_data.hpp"

namespace l2d {

Model::Model() = default;
// Defaulted in this file, where ModelState is a complete type, because destroying the model also
// destroys the state held by s_.
Model::~Model() = default;

std::unique_ptr<Model> Model::create(const Moc& moc) {
  std::unique_ptr<Model> model(new Model());
  // The model takes its own hold on the moc's data, so the Moc object may be destroyed while the
  // model lives on. This must come before the next statement, which dereferences moc_ to build the
  // state.
  model->moc_ = moc.data_;
  model->s_ = std::make_unique<ModelState>(*model->moc_);
  return model;
}

const CanvasInfo& Model::canvas() const { return moc_->canvas; }

int32_t Model::parameter_count() const { return moc_->parameter_count; }
const char* const* Model::parameter_ids() const { return s_->parameter_ids.data(); }
const int32_t* Model::parameter_types() const { return moc_->parameter_type.data(); }
const float* Model::parameter_minimum_values() const { return moc_->parameter_min.data(); }
const float* Model::parameter_maximum_values() const { return moc_->parameter_max.data(); }
const float* Model::parameter_default_values() const { return moc_->parameter_default.data(); }
const int32_t* Model::parameter_key_counts() const { return s_->parameter_key_counts.data(); }
const float* const* Model::parameter_key_values() const { return s_->parameter_key_values.data(); }
const uint8_t* Model::parameter_repeats() const { return moc_->parameter_repeat.data(); }
// Writable input: callers store values here and then call update(), which writes the wrapped or
// clamped results back into the same array.
float* Model::parameter_values() { return s_->parameter_values.data(); }

int32_t Model::part_count() const { return moc_->part_count; }
const char* const* Model::part_ids() const { return s_->part_ids.data(); }
const int32_t* Model::part_parent_indices() const { return moc_->part_parent.data(); }
float* Model::part_opacities() { return s_->part_opacities.data(); }

int32_t Model::drawable_count() const { return moc_->mesh_count; }
const char* const* Model::drawable_ids() const { return s_->drawable_ids.data(); }
const uint8_t* Model::drawable_constant_flags() const { return moc_->mesh_flags.data(); }
const int32_t* Model::drawable_texture_indices() const { return moc_->mesh_texture.data(); }
const int32_t* Model::drawable_parent_part_indices() const { return moc_->mesh_parent_part.data(); }
const int32_t* Model::drawable_mask_counts() const { return s_->mask_counts.data(); }
// One pointer per drawable. The list behind entry i has no terminator, so its length has to come
// from drawable_mask_counts()[i].
const int32_t* const* Model::drawable_masks() const { return s_->masks.data(); }
const int32_t* Model::drawable_vertex_counts() const { return moc_->mesh_vertex_count.data(); }
const int32_t* Model::drawable_index_counts() const { return s_->index_counts.data(); }
const uint16_t* const* Model::drawable_indices() const { return s_->indices.data(); }
const float* const* Model::drawable_vertex_uvs() const { return s_->uvs.data(); }

uint8_t* Model::dynamic_flags() { return s_->dynamic_flags.data(); }
const int32_t* Model::drawable_draw_orders() const { return s_->draw_orders.data(); }
const int32_t* Model::drawable_render_orders() const { return s_->render_orders.data(); }
const float* Model::drawable_opacities() const { return s_->opacities.data(); }
const float* Model::drawable_multiply_colors() const { return s_->multiply_colors.data(); }
const float* Model::drawable_screen_colors() const { return s_->screen_colors.data(); }
// Entry i points to two floats per vertex, so it holds 2 * drawable_vertex_counts()[i] values. The
// next update() overwrites them in place, so copy them to compare two poses.
const float* const* Model::drawable_vertex_positions() const { return s_->positions.data(); }

void Model::update() { s_->update(*moc_); }
// Only records the request. The bytes behind dynamic_flags() are not changed by this call, so a
// caller reading them straight afterwards still sees the old flags.
void Model::reset_dynamic_flags() { s_->flags_reset_pending = true; }

}  // namespace l2d
