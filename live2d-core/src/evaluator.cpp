/*
 * Turns a model's parameter values and part opacities into what is drawn for each mesh: vertex
 * positions, opacity, colours, orders and change flags. The ModelState constructor sizes the
 * arrays from MocData and runs a first update. Every update wraps the state in an Evaluator and
 * runs its stages in a fixed order: parameters become keyform corners and weights, then come
 * parts, deformers from parent to child, meshes with their glue, the render order and the flags.
 * Stages pass their results on through ModelState, so a later one relies on the earlier ones
 * having run. Hidden deformers and meshes are skipped and keep their previous results.
 */
#include "evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "l2d/core.hpp"

namespace l2d {
namespace {

constexpr float kPi = 3.14159265358979323846f;
// Length of the step, in the parent warp's input units, with which deformers() measures how far a
// warp turns a rotation below it.
constexpr float kProbe = 0.1f;
// Parameter values this close to one of a keyform binding's keys evaluate the
// keyforms of that key alone (draw orders, opacities and colours then come out
// exactly as keyed).
constexpr float kKeySnap = 0.001f;
// Leaves out kIsVisible, so the constructor can set these bits and still keep the visibility found
// by the first update.
constexpr uint8_t kAllChanges = kVisibilityDidChange | kOpacityDidChange | kDrawOrderDidChange |
                                kRenderOrderDidChange | kVertexPositionsDidChange | kBlendColorDidChange;

// Whole part of a draw order, saturating (NaN counts as 0).
int32_t to_order(float v) {
  // NaN is the one value that differs from itself. It has to be caught first, because both range
  // checks below are false for it and the cast would be undefined.
  if (!(v == v)) return 0;
  // 2147483520 is the largest float below 2^31; anything greater would overflow the cast. 3e9, for
  // example, gives INT32_MAX.
  if (v >= 2147483520.0f) return INT32_MAX;
  if (v <= -2147483520.0f) return INT32_MIN;
  // The cast drops the fraction towards zero: 500.9 gives 500 and -1.5 gives -1.
  return static_cast<int32_t>(v);
}

}  // namespace

// The mask, index and UV pointers set here lead into m's vectors, so m must outlive this state and
// keep those vectors unchanged. Positions and parameter keys point into the state's own storage,
// which must not be reallocated either.
ModelState::ModelState(const MocData& m) {
  parameter_ids.resize(m.parameter_count);
  for (int32_t i = 0; i < m.parameter_count; ++i) parameter_ids[i] = m.id(m.parameter_id_offsets[i]);
  part_ids.resize(m.part_count);
  for (int32_t i = 0; i < m.part_count; ++i) part_ids[i] = m.id(m.part_id_offsets[i]);
  drawable_ids.resize(m.mesh_count);
  for (int32_t i = 0; i < m.mesh_count; ++i) drawable_ids[i] = m.id(m.mesh_id_offsets[i]);

  // Parameter keys: the file lists them from version 4 on; before that they are
  // the sorted union of the keys of the parameter's bindings.
  parameter_key_counts.resize(m.parameter_count);
  std::vector<std::vector<float>> keys(m.parameter_count);
  for (int32_t p = 0; p < m.parameter_count; ++p) {
    auto& k = keys[p];
    if (m.version >= 4) {
      const Span& s = m.parameter_keys[p];
      k.assign(m.keys.begin() + s.begin, m.keys.begin() + s.begin + s.count);
    } else {
      const Span& b = m.parameter_bindings[p];
      for (int32_t i = 0; i < b.count; ++i) {
        const Span& ks = m.binding_keys[b.begin + i];
        k.insert(k.end(), m.keys.begin() + ks.begin, m.keys.begin() + ks.begin + ks.count);
      }
      // unique() only drops neighbours that are equal, so the keys have to be sorted first.
      // Bindings with keys {0, 1} and {-1, 0} give {-1, 0, 1}.
      std::sort(k.begin(), k.end());
      k.erase(std::unique(k.begin(), k.end()), k.end());
    }
    parameter_key_counts[p] = static_cast<int32_t>(k.size());
  }
  size_t total = 0;
  for (auto& k : keys) total += k.size();
  // The full size is reserved up front because the loop below takes pointers into the vector while
  // still appending to it; a reallocation would leave the earlier ones dangling. The extra slot
  // keeps storage allocated even without keys.
  parameter_key_storage.reserve(total + 1);
  parameter_key_values.resize(m.parameter_count);
  for (int32_t p = 0; p < m.parameter_count; ++p) {
    parameter_key_values[p] = parameter_key_storage.data() + parameter_key_storage.size();
    parameter_key_storage.insert(parameter_key_storage.end(), keys[p].begin(), keys[p].end());
  }

  parameter_values = m.parameter_default;
  part_opacities.assign(m.part_count, 1.0f);

  const int32_t n = m.mesh_count;
  mask_counts.resize(n);
  masks.resize(n);
  index_counts.resize(n);
  indices.resize(n);
  uvs.resize(n);
  positions.resize(n);
  size_t npos = 0;
  for (int32_t i = 0; i < n; ++i) npos += 2 * static_cast<size_t>(m.mesh_vertex_count[i]);
  // Sized completely before any pointer into it is taken. Each mesh gets two floats per vertex, so
  // meshes with 4 and 3 vertices start at 0 and 8.
  position_storage.assign(npos + 1, 0.0f);
  size_t at = 0;
  for (int32_t i = 0; i < n; ++i) {
    mask_counts[i] = m.mesh_masks[i].count;
    masks[i] = m.mask_meshes.data() + m.mesh_masks[i].begin;
    index_counts[i] = m.mesh_indices[i].count;
    indices[i] = m.mesh_triangles.data() + m.mesh_triangle_begin[i];
    uvs[i] = m.mesh_uvs.data() + m.mesh_uvs_begin[i];
    positions[i] = position_storage.data() + at;
    at += 2 * static_cast<size_t>(m.mesh_vertex_count[i]);
  }
  dynamic_flags.assign(n, 0);
  draw_orders.assign(n, 0);
  render_orders.assign(n, 0);
  opacities.assign(n, 0.0f);
  // White for multiply and black for screen leave a colour unchanged. A mesh that has been hidden
  // since the start keeps these values, since meshes() skips it.
  multiply_colors.assign(4 * static_cast<size_t>(n), 1.0f);
  screen_colors.assign(4 * static_cast<size_t>(n), 0.0f);
  for (int32_t i = 0; i < n; ++i) screen_colors[4 * i + 3] = 1.0f;

  binding_index.assign(m.binding_keys.size(), 0);
  binding_weight.assign(m.binding_keys.size(), 0.0f);
  kb_begin.assign(m.keyform_bindings.size(), 0);
  kb_count.assign(m.keyform_bindings.size(), 0);
  kb_t_begin.assign(m.keyform_bindings.size(), 0);
  kb_dims.assign(m.keyform_bindings.size(), 0);
  kb_t.reserve(m.binding_indices.size());
  // Room for six bindings between keys at once (2^6 = 64 corners); parameters() enlarges it when a
  // keyform binding needs more.
  lerp_scratch.resize(64);
  // Only a starting capacity: n bindings between keys produce 2^n corners, so both vectors can
  // grow during parameters().
  corner_offset.reserve(m.keyform_bindings.size());
  corner_weight.reserve(m.keyform_bindings.size());
  part_draw_order.assign(m.part_count, 0.0f);
  part_opacity_total.assign(m.part_count, 1.0f);
  part_enabled_total.assign(m.part_count, 1);
  deformers.resize(m.deformer_count);
  size_t nwarp = 0;
  for (int32_t d = 0; d < m.deformer_count; ++d) {
    // Type 0 is a warp and gets its own slice of warp_points, kept as an offset in floats. Warps
    // with 9 and 4 points start at 0 and 18.
    if (m.deformer_type[d] == 0) {
      deformers[d].points = static_cast<int32_t>(nwarp);
      nwarp += 2 * static_cast<size_t>(m.warp_vertex_count[m.deformer_specific[d]]);
    }
  }
  warp_points.assign(nwarp, 0.0f);
  mesh_draw_order.assign(n, 0.0f);
  // Groups the keyform bindings of blend shapes by target in three passes: count per target,
  // running sum for the starts, then fill. Shapes for targets 1, 0, 1 with 2, 1, 1 bindings give
  // counts {1, 3} and starts {0, 1}. Within a target the order of the shapes is kept.
  auto index_shapes = [&](const std::vector<BlendShape>& shapes, int32_t ntarget, ShapeIndex& out) {
    out.begin.assign(ntarget, 0);
    out.count.assign(ntarget, 0);
    for (const auto& sh : shapes) out.count[sh.target] += sh.keyform_bindings.count;
    int32_t at = 0;
    for (int32_t t = 0; t < ntarget; ++t) {
      out.begin[t] = at;
      at += out.count[t];
    }
    out.bindings.assign(at, 0);
    // Number of bindings already placed per target, so that a second shape of the same target
    // continues after the first.
    std::vector<int32_t> fill(ntarget, 0);
    for (const auto& sh : shapes)
      for (int32_t i = 0; i < sh.keyform_bindings.count; ++i)
        out.bindings[out.begin[sh.target] + fill[sh.target]++] = sh.keyform_bindings.begin + i;
  };
  index_shapes(m.bs_warps, m.warp_count, warp_shapes);
  index_shapes(m.bs_meshes, m.mesh_count, mesh_shapes);
  index_shapes(m.bs_parts, m.part_count, part_shapes);
  index_shapes(m.bs_rotations, m.rotation_count, rotation_shapes);
  index_shapes(m.bs_glues, m.glue_count, glue_shapes);
  bs_weight.assign(m.bs_keyform_bindings.size(), 0.0f);
  bs_t.assign(m.bs_keyform_bindings.size(), 0.0f);
  bs_index.assign(m.bs_keyform_bindings.size(), 0);
  sort_scratch.reserve(m.object_type.size());
  mesh_visible.assign(n, 0);
  mesh_hidden.assign(n, 0);
  binding_out_of_range.assign(m.binding_keys.size(), 0);
  kb_out_of_range.assign(m.keyform_bindings.size(), 0);
  prev_opacity.assign(n, 0.0f);
  prev_draw_order.assign(n, 0);
  prev_render_order.assign(n, 0);
  prev_colors.assign(8 * static_cast<size_t>(n), 0.0f);

  // A new model holds the results of its default state, and every "did change"
  // bit is set: nothing has been drawn from it yet.
  update(m);
  for (int32_t i = 0; i < n; ++i) dynamic_flags[i] = static_cast<uint8_t>((dynamic_flags[i] & kIsVisible) | kAllChanges);
}

namespace {

// Holds nothing but references, so it is cheap to create for each update. Even const methods write
// through s, for instance blend() into lerp_scratch, so one state must not be evaluated by two
// threads at once.
struct Evaluator {
  const MocData& m;
  ModelState& s;

  // Weighted sum over the keyform corners of binding kb for an object whose
  // keyforms start at `first`; get(k) returns the value of keyform k.
  // Value of binding kb for an object whose keyforms start at `first`; get(k)
  // returns the value of keyform k. Nested linear interpolation, one binding
  // at a time, so that equal keyform values come out exactly.
  template <typename Get>
  float blend(int32_t kb, int32_t first, Get get) const {
    const int32_t b = s.kb_begin[kb], n = s.kb_count[kb];
    // A single corner means that no binding lies between two keys; the keyform value is returned
    // untouched.
    if (n == 1) return get(first + s.corner_offset[b]);
    float* v = s.lerp_scratch.data();
    for (int32_t i = 0; i < n; ++i) v[i] = get(first + s.corner_offset[b + i]);
    const float* t = s.kb_t.data() + s.kb_t_begin[kb];
    // Corners are stored so that the last in-between binding splits them into a lower and an upper
    // half. Each pass folds the upper half onto the lower, from the last binding back to the
    // first. Values 0, 10, 20, 30 with t = {0.25, 0.5} become 10, 20 and then 12.5.
    for (int32_t half = n / 2, d = s.kb_dims[kb] - 1; half >= 1; half /= 2, --d)
      for (int32_t i = 0; i < half; ++i) v[i] = v[i] + (v[i + half] - v[i]) * t[d];
    return v[0];
  }

  // Weighted sum over the keyform corners (how opacities are combined).
  template <typename Get>
  float blend_sum(int32_t kb, int32_t first, Get get) const {
    const int32_t b = s.kb_begin[kb], n = s.kb_count[kb];
    float acc = 0;
    // The weights are products of t and 1 - t and add up to 1 only within rounding, so equal
    // keyform values may come out slightly off here, unlike in blend().
    for (int32_t i = 0; i < n; ++i) acc += s.corner_weight[b + i] * get(first + s.corner_offset[b + i]);
    return acc;
  }

  // The keyform with the largest weight (for values that cannot be blended).
  int32_t dominant(int32_t kb, int32_t first) const {
    const int32_t b = s.kb_begin[kb], n = s.kb_count[kb];
    int32_t best = b;
    // The strict comparison lets the earlier corner win a tie: with one binding at t = 0.5 the
    // lower key is used.
    for (int32_t i = 1; i < n; ++i)
      if (s.corner_weight[b + i] > s.corner_weight[best]) best = b + i;
    return first + s.corner_offset[best];
  }

  // Writes 2 * count floats to out, which must not overlap the keyform positions. kf_pos gives
  // each keyform's start in keyform_positions, counted in floats.
  void blend_points(int32_t kb, int32_t first, const std::vector<int32_t>& kf_pos, int32_t count,
                    float* __restrict out) const {
    const int32_t b = s.kb_begin[kb], n = s.kb_count[kb];
    const float* __restrict src = m.keyform_positions.data() + kf_pos[first + s.corner_offset[b]];
    if (n == 1) {
      std::memcpy(out, src, 2 * sizeof(float) * static_cast<size_t>(count));
      return;
    }
    const float w0 = s.corner_weight[b];
    // The first corner assigns instead of adding, which discards the previous update's points
    // without a separate clearing pass.
    for (int32_t v = 0; v < 2 * count; ++v) out[v] = w0 * src[v];
    for (int32_t i = 1; i < n; ++i) {
      const float w = s.corner_weight[b + i];
      src = m.keyform_positions.data() + kf_pos[first + s.corner_offset[b + i]];
      for (int32_t v = 0; v < 2 * count; ++v) out[v] += w * src[v];
    }
  }

  void blend_color(int32_t kb, int32_t first, const std::vector<int32_t>& idx, const std::vector<float>& rgb,
                   float fallback, float out[3]) const {
    out[0] = out[1] = out[2] = fallback;
    // An empty table or a negative entry for the first keyform means the object has no colours of
    // its own. Only that first entry is tested, so an object must have colours for all of its
    // keyforms or for none.
    if (idx.empty() || idx[first] < 0) return;
    out[0] = blend_sum(kb, first, [&](int32_t k) { return rgb[3 * idx[k]]; });
    out[1] = blend_sum(kb, first, [&](int32_t k) { return rgb[3 * idx[k] + 1]; });
    out[2] = blend_sum(kb, first, [&](int32_t k) { return rgb[3 * idx[k] + 2]; });
  }

  // Position of value v among sorted keys: index of the lower key and the
  // fraction towards the next one (clamped at both ends).
  static void locate(const float* k, int32_t count, float v, int32_t& idx, float& t) {
    // For keys {-1, 0, 2} the value 0.5 gives index 1 and fraction 0.25. At or beyond either end
    // the fraction is 0, and callers rely on that: they read the key after idx only when the
    // fraction is not 0.
    idx = 0;
    t = 0;
    if (count <= 1 || v <= k[0]) return;
    if (v >= k[count - 1]) {
      idx = count - 1;
      return;
    }
    while (idx + 2 < count && v >= k[idx + 1]) ++idx;
    const float d = k[idx + 1] - k[idx];
    // Two equal neighbouring keys leave no distance to divide by; the lower one is then used
    // alone.
    t = d > 0 ? (v - k[idx]) / d : 0.0f;
  }

  // Works out position and strength of every blend shape keyform binding. It has to follow
  // parameters(), since it reads the values after they were limited or wrapped.
  void blend_shape_weights() {
    for (size_t i = 0; i < m.bs_keyform_bindings.size(); ++i) {
      const BlendShapeKeyformBinding& kb = m.bs_keyform_bindings[i];
      const BlendShapeParameterBinding& pb = m.bs_parameter_bindings[kb.parameter_binding];
      const int32_t p = m.bs_binding_parameter[kb.parameter_binding];
      // A binding without a parameter (negative index) is evaluated at 0.
      const float v = p >= 0 ? s.parameter_values[p] : 0.0f;
      locate(m.keys.data() + pb.keys.begin, pb.keys.count, v, s.bs_index[i], s.bs_t[i]);
      // Constraints scale the shape by other parameters' values.
      float w = 1.0f;
      for (int32_t c = 0; c < kb.constraints.count; ++c) {
        const BlendShapeConstraint& cs = m.bs_constraints[m.bs_constraint_indices[kb.constraints.begin + c]];
        const float* keys = m.bs_constraint_keys.data() + cs.values.begin;
        const float* weights = m.bs_constraint_weights.data() + cs.values.begin;
        int32_t ci;
        float ct;
        locate(keys, cs.values.count, s.parameter_values[cs.parameter], ci, ct);
        // At a fraction of 0 the index may be the last one, so the next weight must not be read.
        const float cw = ct == 0.0f ? weights[ci] : weights[ci] + (weights[ci + 1] - weights[ci]) * ct;
        // The strictest constraint wins; they are not multiplied. Constraint weights of 0.8 and
        // 0.5 give 0.5, and the starting value of 1 is the upper limit.
        w = std::min(w, cw);
      }
      s.bs_weight[i] = w;
    }
  }

  // Adds the blend shapes of a target to a scalar; get(k) reads keyform k.
  template <typename Get>
  float add_shapes(const ModelState::ShapeIndex& idx, int32_t target, float base, Get get) const {
    // Nothing was indexed for this kind of target, so there is no count to look up.
    if (idx.count.empty()) return base;
    for (int32_t i = 0; i < idx.count[target]; ++i) {
      const int32_t b = idx.bindings[idx.begin[target] + i];
      const float w = s.bs_weight[b];
      if (w == 0.0f) continue;
      const int32_t k = m.bs_keyform_bindings[b].keyforms.begin + s.bs_index[b];
      const float t = s.bs_t[b];
      // With t at 0 the keyform k may be the shape's last, so k + 1 is left unread.
      const float v = t == 0.0f ? get(k) : get(k) + (get(k + 1) - get(k)) * t;
      // Keyforms of blend shapes are offsets to the base, not replacements: a base of 1.0 with
      // weight 0.5 and value -0.4 gives 0.8. Several shapes simply add up.
      base += w * v;
    }
    return base;
  }

  // The same sum as add_shapes(), for whole point lists. It adds to out, so blend_points() must
  // have filled it before.
  void add_shape_points(const ModelState::ShapeIndex& idx, int32_t target, const std::vector<int32_t>& kf_pos,
                        int32_t count, float* out) const {
    if (idx.count.empty()) return;
    for (int32_t i = 0; i < idx.count[target]; ++i) {
      const int32_t b = idx.bindings[idx.begin[target] + i];
      const float w = s.bs_weight[b];
      if (w == 0.0f) continue;
      const int32_t k = m.bs_keyform_bindings[b].keyforms.begin + s.bs_index[b];
      const float t = s.bs_t[b];
      const float* a = m.keyform_positions.data() + kf_pos[k];
      if (t == 0.0f) {
        for (int32_t v = 0; v < 2 * count; ++v) out[v] += w * a[v];
      } else {
        const float* c = m.keyform_positions.data() + kf_pos[k + 1];
        for (int32_t v = 0; v < 2 * count; ++v) out[v] += w * (a[v] + (c[v] - a[v]) * t);
      }
    }
  }

  void add_shape_color(const ModelState::ShapeIndex& idx, int32_t target, const std::vector<int32_t>& color_idx,
                       const std::vector<float>& rgb, float out[3]) const {
    if (color_idx.empty()) return;
    // The sums are not limited to 0..1 here; meshes() clamps once, after the colours of the
    // deformers are included.
    for (int ch = 0; ch < 3; ++ch)
      out[ch] = add_shapes(idx, target, out[ch], [&](int32_t k) {
        // A keyform without a colour counts as a zero offset and changes nothing.
        return color_idx[k] < 0 ? 0.0f : rgb[3 * color_idx[k] + ch];
      });
  }

  // Brings the parameter values into range, finds each binding's place among its keys, and expands
  // every keyform binding into the corners that the blend functions read. All later stages depend
  // on these results.
  void parameters() {
    for (int32_t p = 0; p < m.parameter_count; ++p) {
      float v = s.parameter_values[p];
      const float lo = m.parameter_min[p], hi = m.parameter_max[p];
      // NaN falls back to the default for every parameter. Infinity does so only for repeating
      // ones, where fmod would turn it into NaN; for the others the clamp below makes it the
      // nearest limit.
      if (!std::isfinite(v) && (std::isnan(v) || m.parameter_repeat[p])) v = m.parameter_default[p];
      if (m.parameter_repeat[p] && hi > lo) {
        const float range = hi - lo;
        // Wraps into the range with the upper limit excluded. For 0 to 360, 370 becomes 10, -30
        // becomes 330 (fmod keeps the sign, hence the correction) and 360 becomes 0.
        v = std::fmod(v - lo, range);
        if (v < 0) v += range;
        v += lo;
      } else {
        v = std::clamp(v, lo, hi);
      }
      // Written back, so the caller's value is replaced by the limited or wrapped one.
      s.parameter_values[p] = v;
    }
    for (size_t b = 0; b < m.binding_keys.size(); ++b) {
      const int32_t p = m.binding_parameter[b];
      const float v = p >= 0 ? s.parameter_values[p] : 0.0f;
      const Span& ks = m.binding_keys[b];
      const float* k = m.keys.data() + ks.begin;
      int32_t idx;
      float t;
      locate(k, ks.count, v, idx, t);
      // A value within kKeySnap of a key counts as that key.
      if (t != 0.0f) {
        if (v - k[idx] < kKeySnap) {
          t = 0.0f;
        } else if (k[idx + 1] - v < kKeySnap) {
          // Close below the next key, that key is taken over completely: with keys 0 and 1, 0.9995
          // gives index 1 and fraction 0.
          ++idx;
          t = 0.0f;
        }
      }
      s.binding_index[b] = idx;
      s.binding_weight[b] = t;
      // Tests the exact value, without the snapping above: 1.0005 is out of range when the last
      // key is 1, and so hides what depends on it. Every binding needs at least one key for this
      // test.
      s.binding_out_of_range[b] = v < k[0] || v > k[ks.count - 1];
    }
    // Keyform corners: every combination of (key, next key) over the bindings
    // that sit between two keys.
    s.corner_offset.clear();
    // clear() keeps the capacity, so repeated updates seldom allocate.
    s.corner_weight.clear();
    s.kb_t.clear();
    for (size_t kbi = 0; kbi < m.keyform_bindings.size(); ++kbi) {
      const Span& bs = m.keyform_bindings[kbi].bindings;
      s.kb_begin[kbi] = static_cast<int32_t>(s.corner_offset.size());
      s.kb_t_begin[kbi] = static_cast<int32_t>(s.kb_t.size());
      // Starts with one corner of full weight at the first keyform, which is also the result for a
      // keyform binding without any bindings.
      s.corner_offset.push_back(0);
      s.corner_weight.push_back(1.0f);
      int32_t stride = 1;
      uint8_t out_of_range = 0;
      for (int32_t i = 0; i < bs.count; ++i) {
        const int32_t b = m.binding_indices[bs.begin + i];
        out_of_range |= s.binding_out_of_range[b];
        const int32_t idx = s.binding_index[b];
        const float t = s.binding_weight[b];
        const size_t start = s.kb_begin[kbi], end = s.corner_offset.size();
        // Keyforms are laid out with the first binding varying fastest. With 3 and 2 keys the
        // strides are 1 and 3, so key 2 of the first and key 1 of the second select keyform 2 + 1
        // * 3 = 5.
        for (size_t c = start; c < end; ++c) s.corner_offset[c] += idx * stride;
        if (t != 0.0f) {
          s.kb_t.push_back(t);
          // Doubles the corners: each gets a partner one key further on. The end was fixed
          // beforehand, so the new corners are not visited again.
          for (size_t c = start; c < end; ++c) {
            s.corner_offset.push_back(s.corner_offset[c] + stride);
            s.corner_weight.push_back(s.corner_weight[c] * t);
            // The lower corner gives up its share only after the partner has taken its own from
            // the full weight. With t = 0.25 a weight of 1 splits into 0.75 and 0.25.
            s.corner_weight[c] *= 1.0f - t;
          }
        }
        // Advances even if the binding sits exactly on a key, because the layout of the keyforms
        // depends on the key counts alone.
        stride *= m.binding_keys[b].count;
      }
      s.kb_count[kbi] = static_cast<int32_t>(s.corner_offset.size()) - s.kb_begin[kbi];
      s.kb_out_of_range[kbi] = out_of_range;
      s.kb_dims[kbi] = static_cast<int32_t>(s.kb_t.size()) - s.kb_t_begin[kbi];
      // Enlarged here, once the corner count is known, because blend() writes to the buffer
      // without checking its size.
      if (static_cast<size_t>(s.kb_count[kbi]) > s.lerp_scratch.size()) s.lerp_scratch.resize(s.kb_count[kbi]);
    }
  }

  // The weights come first because the draw orders of parts already include blend shapes.
  void parts_and_shapes() {
    blend_shape_weights();
    parts();
  }

  void parts() {
    for (int32_t p = 0; p < m.part_count; ++p) {
      const Span& kf = m.part_keyforms[p];
      auto get = [&](int32_t k) { return m.part_kf_draw_orders[k]; };
      // Kept as a float; expand_group() turns it into a whole number when it sorts.
      s.part_draw_order[p] = add_shapes(s.part_shapes, p, blend(m.part_binding[p], kf.begin, get), get);
    }
    // Opacity and enabled state multiply down the hierarchy (parents first).
    for (int32_t p : m.part_order) {
      const int32_t parent = m.part_parent[p];
      float op = s.part_opacities[p];
      bool en = m.part_enabled[p] != 0;
      if (parent != -1) {
        // A part at 0.5 inside another at 0.5 ends at 0.25. Reading the parent's total is valid
        // only because part_order lists parents before their children.
        op *= s.part_opacity_total[parent];
        en = en && s.part_enabled_total[parent];
      }
      s.part_opacity_total[p] = op;
      s.part_enabled_total[p] = en;
    }
  }

  struct Grid {
    int32_t rows, cols;
    bool quad;
    const float* g;
    const DeformerState& st;
  };

  // Per-update constants of a resolved deformer: sine and cosine of a
  // rotation; the overall affine approximation of a warp grid.
  void finish(int32_t d) {
    DeformerState& st = s.deformers[d];
    if (m.deformer_type[d] == 1) {
      const float rad = st.angle * kPi / 180.0f;
      st.cos_a = std::cos(rad);
      st.sin_a = std::sin(rad);
      return;
    }
    const int32_t w = m.deformer_specific[d];
    const int32_t rows = m.warp_rows[w], cols = m.warp_cols[w];
    const float* g = s.warp_points.data() + st.points;
    const float* a = g;
    // The four corners of the grid, whose rows hold cols + 1 points of two floats each. With 2
    // rows and 3 columns of cells, a, b, c and e are points 0, 3, 8 and 11.
    const float* b = g + 2 * cols;
    const float* c = g + 2 * rows * (cols + 1);
    const float* e = c + 2 * cols;
    // ux is the mean of the two edges running along x, and uy the mean of the two along y.
    st.ux[0] = ((e[0] - c[0]) + (b[0] - a[0])) * 0.5f;
    st.ux[1] = ((e[1] - c[1]) + (b[1] - a[1])) * 0.5f;
    st.uy[0] = ((e[0] - b[0]) + (c[0] - a[0])) * 0.5f;
    st.uy[1] = ((e[1] - b[1]) + (c[1] - a[1])) * 0.5f;
    // Chooses the offset so that the middle of the unit square, (0.5, 0.5), lands on the mean of
    // the four corners.
    st.ctr[0] = (a[0] + b[0] + c[0] + e[0]) * 0.25f - 0.5f * (st.ux[0] + st.uy[0]);
    st.ctr[1] = (a[1] + b[1] + c[1] + e[1]) * 0.25f - 0.5f * (st.ux[1] + st.uy[1]);
  }

  // Maps points (x,y pairs) from a deformer's local space into root space.
  void transform_points(int32_t d, float* pts, int32_t count) const {
    // Works in place. Resolved deformers are already in root space, so one call with the direct
    // parent is enough; there is no chain to walk.
    const DeformerState& st = s.deformers[d];
    if (m.deformer_type[d] == 1) {
      const float c = st.cos_a, sn = st.sin_a;
      // Mirroring is folded into the sign of the scale and therefore happens before the rotation.
      const float sx = st.reflect_x ? -st.scale : st.scale, sy = st.reflect_y ? -st.scale : st.scale;
      for (int32_t v = 0; v < count; ++v) {
        const float px = pts[2 * v] * sx, py = pts[2 * v + 1] * sy;
        pts[2 * v] = st.x + c * px - sn * py;
        pts[2 * v + 1] = st.y + sn * px + c * py;
      }
      return;
    }
    const int32_t w = m.deformer_specific[d];
    const Grid grid{m.warp_rows[w], m.warp_cols[w], m.warp_quad[w] != 0, s.warp_points.data() + st.points, st};
    for (int32_t v = 0; v < count; ++v) warp(grid, pts[2 * v], pts[2 * v + 1]);
  }

  void transform(int32_t d, float& x, float& y) const {
    float p[2] = {x, y};
    transform_points(d, p, 1);
    x = p[0];
    y = p[1];
  }

  // Point at (tx, ty) of a grid cell: bilinear, or on one of its two triangles.
  static void cell(bool quad, const float* p00, const float* p10, const float* p01, const float* p11, float tx,
                   float ty, float& x, float& y) {
    if (quad) {
      // Bilinear weights, which add up to 1; at tx = ty = 0.5 each corner counts a quarter.
      const float a = (1 - tx) * (1 - ty), b = tx * (1 - ty), c = (1 - tx) * ty, d = tx * ty;
      x = a * p00[0] + b * p10[0] + c * p01[0] + d * p11[0];
      y = a * p00[1] + b * p10[1] + c * p01[1] + d * p11[1];
    } else if (tx + ty <= 1) {
      // Triangle p00, p10, p01, measured from p00.
      x = p00[0] + (p10[0] - p00[0]) * tx + (p01[0] - p00[0]) * ty;
      y = p00[1] + (p10[1] - p00[1]) * tx + (p01[1] - p00[1]) * ty;
    } else {
      // The opposite triangle, measured from p11. On the shared diagonal, where tx + ty is 1, both
      // formulas give the same point, so there is no crack between them.
      x = p11[0] + (p01[0] - p11[0]) * (1 - tx) + (p10[0] - p11[0]) * (1 - ty);
      y = p11[1] + (p01[1] - p11[1]) * (1 - tx) + (p10[1] - p11[1]) * (1 - ty);
    }
  }

  // Warp: a point (x, y) in the unit square maps through the grid cell it falls
  // in (two triangles, or bilinear for quad grids). Outside the square, a band
  // of width 2 blends the border of the grid into the grid's overall affine
  // approximation, which alone is used beyond the band.
  static void warp(const Grid& grid, float& x, float& y) {
    const int32_t rows = grid.rows, cols = grid.cols;
    const bool quad = grid.quad;
    const float* g = grid.g;
    const int32_t stride = cols + 1;
    auto gp = [&](int32_t c, int32_t r) { return g + 2 * (r * stride + c); };
    // The upper bounds are excluded: x = 1 takes the band path, where a fraction of 0 gives the
    // same border point. NaN fails the test as well.
    const bool inside = x >= 0 && x < 1 && y >= 0 && y < 1;
    float p00[2], p10[2], p01[2], p11[2], tx, ty;
    if (inside) {
      const float fx = x * cols, fy = y * rows;
      // Keeps the cell index inside the grid whatever the multiplication rounds to.
      const int32_t cx = std::min(static_cast<int32_t>(fx), cols - 1);
      const int32_t cy = std::min(static_cast<int32_t>(fy), rows - 1);
      const float* q00 = gp(cx, cy);
      const float* q01 = q00 + 2 * stride;
      cell(quad, q00, q00 + 2, q01, q01 + 2, fx - cx, fy - cy, x, y);
      return;
    } else {
      const float* ux = grid.st.ux;
      const float* uy = grid.st.uy;
      const float* ctr = grid.st.ctr;
      auto affine = [&](float u, float v, float* out) {
        out[0] = ctr[0] + u * ux[0] + v * uy[0];
        out[1] = ctr[1] + u * ux[1] + v * uy[1];
      };
      // Written as a negation so that NaN also ends up here and never reaches the casts to int
      // further down.
      if (!(x > -2 && x < 3 && y > -2 && y < 3)) {
        float o[2];
        affine(x, y, o);
        x = o[0];
        y = o[1];
        return;
      }
      // Cell corners along each axis: grid index (>= 0) or a band edge (-2 or 3 in unit coordinates).
      int32_t c0, c1, r0, r1;
      float u0, u1, v0, v1;
      // Finds the interval around t on one axis: the two grid indices, their unit coordinates and
      // the fraction between them. An index of -1 marks the outer edge of the band. With n = 4, t
      // = 2 gives indices 4 and -1, coordinates 1 and 3, and fraction 0.5.
      auto axis = [](float t, int32_t n, int32_t& i0, int32_t& i1, float& w0, float& w1, float& frac) {
        if (t < 0) {
          i0 = -1, i1 = 0, w0 = -2, w1 = 0, frac = (t + 2) * 0.5f;
        } else if (t >= 1) {
          i0 = n, i1 = -1, w0 = 1, w1 = 3, frac = (t - 1) * 0.5f;
        } else {
          const float f = t * n;
          // Reached when only the other axis lies outside the square; this axis then uses the
          // regular grid columns or rows.
          i0 = std::min(static_cast<int32_t>(f), n - 1);
          i1 = i0 + 1;
          w0 = static_cast<float>(i0) / n;
          w1 = static_cast<float>(i1) / n;
          frac = f - i0;
        }
      };
      axis(x, cols, c0, c1, u0, u1, tx);
      axis(y, rows, r0, r1, v0, v1, ty);
      auto corner = [&](int32_t ci, float u, int32_t ri, float v, float* out) {
        // Only a corner with two real indices is a grid point. Taking the others from the affine
        // map makes the band meet the grid on its inner side and the affine area on its outer
        // side.
        if (ci >= 0 && ri >= 0) {
          std::memcpy(out, gp(ci, ri), 2 * sizeof(float));
        } else {
          affine(u, v, out);
        }
      };
      corner(c0, u0, r0, v0, p00);
      corner(c1, u1, r0, v0, p10);
      corner(c0, u0, r1, v1, p01);
      corner(c1, u1, r1, v1, p11);
    }
    cell(quad, p00, p10, p01, p11, tx, ty, x, y);
  }

  // Resolves each deformer to root space. deformer_order must list parents before children, since
  // a child reads its parent's finished opacity, colours, scale and transform.
  void deformers() {
    for (int32_t d : m.deformer_order) {
      DeformerState& st = s.deformers[d];
      const int32_t kb = m.deformer_binding[d];
      const int32_t parent = m.deformer_parent[d];
      const int32_t spec = m.deformer_specific[d];
      // A parameter outside the keys of the deformer's bindings hides it and
      // everything below it; its last results stay as they were.
      st.hidden = s.kb_out_of_range[kb] || (parent != -1 && s.deformers[parent].hidden);
      if (st.hidden) continue;
      if (m.deformer_type[d] == 0) {
        const Span& kf = m.warp_keyforms[spec];
        auto op = [&](int32_t k) { return m.warp_kf_opacity[k]; };
        // The same getter serves the keyforms and the blend shapes, as both index one shared table
        // of values.
        st.opacity = add_shapes(s.warp_shapes, spec, blend_sum(kb, kf.begin, op), op);
        blend_color(kb, kf.begin, m.warp_kf_multiply, m.multiply_rgb, 1.0f, st.multiply);
        blend_color(kb, kf.begin, m.warp_kf_screen, m.screen_rgb, 0.0f, st.screen);
        add_shape_color(s.warp_shapes, spec, m.warp_kf_multiply, m.multiply_rgb, st.multiply);
        add_shape_color(s.warp_shapes, spec, m.warp_kf_screen, m.screen_rgb, st.screen);
        float* pts = s.warp_points.data() + st.points;
        const int32_t count = m.warp_vertex_count[spec];
        blend_points(kb, kf.begin, m.warp_kf_positions, count, pts);
        add_shape_points(s.warp_shapes, spec, m.warp_kf_positions, count, pts);
        // A warp keeps the scale of the space it sits in, for rotations below it.
        st.scale = parent != -1 ? s.deformers[parent].scale : 1.0f;
        // Blend shape offsets are given in the parent's local space, so they have to be added
        // before the points are mapped.
        if (parent != -1) transform_points(parent, pts, count);
      } else {
        const Span& kf = m.rotation_keyforms[spec];
        const auto& sh = s.rotation_shapes;
        auto op = [&](int32_t k) { return m.rot_kf_opacity[k]; };
        auto ang = [&](int32_t k) { return m.rot_kf_angle[k]; };
        auto px = [&](int32_t k) { return m.rot_kf_x[k]; };
        auto py = [&](int32_t k) { return m.rot_kf_y[k]; };
        auto sc = [&](int32_t k) { return m.rot_kf_scale[k]; };
        st.opacity = add_shapes(sh, spec, blend_sum(kb, kf.begin, op), op);
        blend_color(kb, kf.begin, m.rot_kf_multiply, m.multiply_rgb, 1.0f, st.multiply);
        blend_color(kb, kf.begin, m.rot_kf_screen, m.screen_rgb, 0.0f, st.screen);
        add_shape_color(sh, spec, m.rot_kf_multiply, m.multiply_rgb, st.multiply);
        add_shape_color(sh, spec, m.rot_kf_screen, m.screen_rgb, st.screen);
        st.angle = m.rotation_base_angle[spec] + add_shapes(sh, spec, blend(kb, kf.begin, ang), ang);
        st.x = add_shapes(sh, spec, blend(kb, kf.begin, px), px);
        st.y = add_shapes(sh, spec, blend(kb, kf.begin, py), py);
        st.scale = add_shapes(sh, spec, blend(kb, kf.begin, sc), sc);
        // Mirror flags are on or off and cannot be blended, so they come from the keyform with the
        // largest weight.
        const int32_t dom = dominant(kb, kf.begin);
        st.reflect_x = m.rot_kf_reflect_x[dom] != 0;
        st.reflect_y = m.rot_kf_reflect_y[dom] != 0;
        if (parent != -1) {
          const DeformerState& ps = s.deformers[parent];
          if (m.deformer_type[parent] == 1) {
            // Composition of two rotations: a parent mirrored along one axis
            // turns its child the other way; mirrors combine.
            transform(parent, st.x, st.y);
            // Mirroring on both axes equals half a turn and keeps the turning direction, so only a
            // single mirrored axis flips the child's angle. A child at 30 under a parent at 10
            // mirrored in x ends at -30 + 10 = -20.
            const bool mirrored = ps.reflect_x != ps.reflect_y;
            st.angle = (mirrored ? -st.angle : st.angle) + ps.angle;
            st.scale *= ps.scale;
            // Two mirrors on the same axis cancel out, hence the inequality as an exclusive or.
            st.reflect_x = st.reflect_x != ps.reflect_x;
            st.reflect_y = st.reflect_y != ps.reflect_y;
          } else {
            // The warp also turns what hangs from it: probe how it maps an
            // upward step from the deformer's origin.
            const float dx = 0.0f, dy = -kProbe;
            float ox = st.x, oy = st.y;
            float ux = st.x + dx, uy = st.y + dy;
            transform(parent, ox, oy);
            transform(parent, ux, uy);
            // The unmapped step points to -90 degrees. If the warp maps it to a step along +x, at
            // 0 degrees, the deformer has been turned by 0 - (-90) = 90 degrees.
            const float turned = std::atan2(uy - oy, ux - ox) - std::atan2(dy, dx);
            st.angle += turned * 180.0f / kPi;
            // A warp passes on the scale of the space above it; its own stretching does not change
            // the size of the rotation.
            st.scale *= ps.scale;
            // Stored only now, because both probes had to start from the origin in the warp's
            // local space.
            st.x = ox;
            st.y = oy;
          }
        }
      }
      if (parent != -1) {
        const DeformerState& ps = s.deformers[parent];
        st.opacity *= ps.opacity;
        for (int i = 0; i < 3; ++i) {
          st.multiply[i] *= ps.multiply[i];
          // Screen blending, a + b - a * b: 0.5 with 0.5 gives 0.75, and a value of 0 changes
          // nothing.
          st.screen[i] = st.screen[i] + ps.screen[i] - st.screen[i] * ps.screen[i];
        }
      }
      const int32_t part = m.deformer_parent_part[d];
      // Unlike a hidden deformer, a disabled one is still evaluated; the flag only reaches the
      // visibility of the meshes below.
      st.enabled = m.deformer_enabled[d] && (part == -1 || s.part_enabled_total[part]) &&
                   (parent == -1 || s.deformers[parent].enabled);
      // Comes last, when angle and points are final, and before the loop reaches a child that uses
      // them.
      finish(d);
    }
  }

  void meshes() {
    for (int32_t a = 0; a < m.mesh_count; ++a) {
      const int32_t kb = m.mesh_binding[a];
      const Span& kf = m.mesh_keyforms[a];
      // The published pointers are const for readers, but they lead into this state's own
      // position_storage, which is writable.
      float* out = const_cast<float*>(s.positions[a]);
      const int32_t count = m.mesh_vertex_count[a];
      const int32_t d = m.mesh_parent_deformer[a];
      s.mesh_hidden[a] = s.kb_out_of_range[kb] || (d != -1 && s.deformers[d].hidden);
      if (s.mesh_hidden[a]) {
        // Only the visibility is cleared; positions, opacity and colours keep the values of the
        // last update that evaluated the mesh.
        s.mesh_visible[a] = 0;
        continue;
      }
      blend_points(kb, kf.begin, m.mesh_kf_positions, count, out);
      add_shape_points(s.mesh_shapes, a, m.mesh_kf_positions, count, out);
      if (d != -1) transform_points(d, out, count);
      auto opf = [&](int32_t k) { return m.mesh_kf_opacity[k]; };
      auto dof = [&](int32_t k) { return m.mesh_kf_draw_order[k]; };
      float op = add_shapes(s.mesh_shapes, a, blend_sum(kb, kf.begin, opf), opf);
      // Uses blend() and not the weighted sum, because to_order() cuts off the fraction: equal
      // orders of 500 coming out as 499.99997 would turn into 499.
      s.mesh_draw_order[a] = add_shapes(s.mesh_shapes, a, blend(kb, kf.begin, dof), dof);
      float mul[3], scr[3];
      blend_color(kb, kf.begin, m.mesh_kf_multiply, m.multiply_rgb, 1.0f, mul);
      blend_color(kb, kf.begin, m.mesh_kf_screen, m.screen_rgb, 0.0f, scr);
      add_shape_color(s.mesh_shapes, a, m.mesh_kf_multiply, m.multiply_rgb, mul);
      add_shape_color(s.mesh_shapes, a, m.mesh_kf_screen, m.screen_rgb, scr);
      bool enabled = m.mesh_enabled[a] != 0;
      if (d != -1) {
        const DeformerState& ds = s.deformers[d];
        op *= ds.opacity;
        for (int i = 0; i < 3; ++i) {
          mul[i] *= ds.multiply[i];
          scr[i] = scr[i] + ds.screen[i] - scr[i] * ds.screen[i];
        }
        enabled = enabled && ds.enabled;
      }
      const int32_t part = m.mesh_parent_part[a];
      if (part != -1) {
        op *= s.part_opacity_total[part];
        enabled = enabled && s.part_enabled_total[part];
      }
      s.opacities[a] = op;
      // A mesh with no opacity left counts as not visible, even if everything above it is enabled.
      s.mesh_visible[a] = enabled && op > 0.0f;
      for (int i = 0; i < 3; ++i) {
        // Clamped only after shapes and deformers have contributed, so that intermediate values
        // outside 0..1 still count in full.
        s.multiply_colors[4 * a + i] = std::clamp(mul[i], 0.0f, 1.0f);
        s.screen_colors[4 * a + i] = std::clamp(scr[i], 0.0f, 1.0f);
      }
      s.multiply_colors[4 * a + 3] = 1.0f;
      s.screen_colors[4 * a + 3] = 1.0f;
      s.draw_orders[a] = to_order(s.mesh_draw_order[a]);
    }
    // Has to run before y is flipped, while all evaluated meshes are in root space and after every
    // one of them has been positioned.
    glue();
    // Root space to model units: y grows upwards.
    for (int32_t a = 0; a < m.mesh_count; ++a) {
      // The points of a hidden mesh were already flipped by an earlier update; doing it again
      // would turn the mesh upside down.
      if (s.mesh_hidden[a]) continue;
      float* out = const_cast<float*>(s.positions[a]);
      for (int32_t v = 0; v < m.mesh_vertex_count[a]; ++v) out[2 * v + 1] = -out[2 * v + 1];
    }
  }

  // Glue pulls paired vertices of two meshes towards each other: each vertex
  // moves by its weight times the glue's intensity along the gap.
  void glue() {
    for (int32_t g = 0; g < m.glue_count; ++g) {
      // A hidden mesh keeps its last (model space) results untouched.
      if (s.mesh_hidden[m.glue_mesh_a[g]] || s.mesh_hidden[m.glue_mesh_b[g]]) continue;
      const Span& kf = m.glue_keyforms[g];
      auto in = [&](int32_t k) { return m.glue_kf_intensity[k]; };
      const float intensity = add_shapes(s.glue_shapes, g, blend_sum(m.glue_binding[g], kf.begin, in), in);
      float* pa = const_cast<float*>(s.positions[m.glue_mesh_a[g]]);
      float* pb = const_cast<float*>(s.positions[m.glue_mesh_b[g]]);
      const Span& info = m.glue_infos[g];
      // Entries come in pairs, the first for mesh a and the second for mesh b; an unpaired last
      // entry is ignored.
      for (int32_t i = 0; i + 1 < info.count; i += 2) {
        const int32_t e = info.begin + i;
        float* a = pa + 2 * m.glue_info_index[e];
        float* b = pb + 2 * m.glue_info_index[e + 1];
        const float wa = m.glue_info_weight[e] * intensity, wb = m.glue_info_weight[e + 1] * intensity;
        // Both points are copied first so that each moves towards the other's old place. With 0
        // and 10 and both weights at 0.5 they meet at 5; without the copies b would stop at 7.5.
        const float ax = a[0], ay = a[1], bx = b[0], by = b[1];
        a[0] = ax + (bx - ax) * wa;
        a[1] = ay + (by - ay) * wa;
        b[0] = bx + (ax - bx) * wb;
        b[1] = by + (ay - by) * wb;
      }
    }
  }

  // Render order: stable sort of each draw order group's objects by draw order;
  // a part object stands for its own group, expanded in place.
  void render_order() {
    if (m.group_objects.empty()) {
      // Without draw order groups the meshes are drawn in index order, whatever their draw orders
      // are.
      for (int32_t a = 0; a < m.mesh_count; ++a) s.render_orders[a] = a;
      return;
    }
    int32_t next = 0;
    s.sort_scratch.clear();
    // Group 0 is the root. next is passed by reference through the recursion, so positions run on
    // without gaps across nested groups.
    expand_group(0, next, 0);
  }

  void expand_group(int32_t g, int32_t& next, int depth) {
    const Span& sp = m.group_objects[g];
    // Orders are whole numbers within the group's limits; a hidden mesh sorts as order 0.
    const int32_t lo = m.group_min_order[g], hi = std::max(lo, m.group_max_order[g]);
    auto order_of = [&](int32_t o) {
      const int32_t i = m.object_index[o];
      int32_t v;
      if (m.object_type[o] == 0)
        v = s.mesh_hidden[i] ? 0 : to_order(s.mesh_draw_order[i]);
      else
        v = to_order(s.part_draw_order[i]);
      return std::clamp(v, lo, hi);
    };
    // (order, object) pairs: sorting them keeps equal orders in object order.
    const size_t base = s.sort_scratch.size();
    for (int32_t i = 0; i < sp.count; ++i) {
      const int32_t o = sp.begin + i;
      // The order fills the upper 32 bits and the object index the lower 32, so one integer
      // comparison sorts by both. The signed upper half keeps negative orders before positive
      // ones.
      s.sort_scratch.push_back((static_cast<int64_t>(order_of(o)) << 32) | static_cast<uint32_t>(o));
    }
    std::sort(s.sort_scratch.begin() + static_cast<std::ptrdiff_t>(base), s.sort_scratch.end());
    // Uses indices, not iterators, because nested groups append to the same vector and may
    // reallocate it. They write beyond the fixed end, so this group's entries stay intact.
    for (size_t i = base, end = s.sort_scratch.size(); i < end; ++i) {
      const int32_t o = static_cast<int32_t>(s.sort_scratch[i] & 0xffffffff);
      if (m.object_type[o] == 0) {
        // Hidden meshes take a position as well.
        s.render_orders[m.object_index[o]] = next++;
      } else if (m.object_self[o] != -1 && depth < 64) {
        // The part's group takes up the next positions right here, between its neighbours. The
        // depth limit ends the recursion even if groups were to contain each other.
        expand_group(m.object_self[o], next, depth + 1);
      }
    }
  }

  // Dynamic flags. The "did change" bits compare this update's results with
  // the previous update's, and are worked out only by the first update after
  // a reset: that update clears them and sets what changed. Any later update
  // before the next reset leaves them as they are (it refreshes only the
  // visibility bit and, for every drawable it evaluated, the vertex positions
  // bit), so a reader sees everything that changed since the reset.
  void flags() {
    const bool after_reset = s.flags_reset_pending;
    // Consumed by this update; a later one takes the other branch until a new reset is requested.
    s.flags_reset_pending = false;
    for (int32_t a = 0; a < m.mesh_count; ++a) {
      const uint8_t old = s.dynamic_flags[a];
      const bool was_visible = (old & kIsVisible) != 0, visible = s.mesh_visible[a] != 0;
      uint8_t f = visible ? kIsVisible : 0;
      if (after_reset) {
        if (was_visible != visible) f |= kVisibilityDidChange;
        if (s.prev_opacity[a] != s.opacities[a]) f |= kOpacityDidChange;
        if (s.prev_draw_order[a] != s.draw_orders[a]) f |= kDrawOrderDidChange;
        if (s.prev_render_order[a] != s.render_orders[a]) f |= kRenderOrderDidChange;
        bool color = false;
        for (int i = 0; i < 4; ++i) {
          // prev_colors holds eight floats per mesh, four of multiply followed by four of screen.
          color = color || s.prev_colors[8 * a + i] != s.multiply_colors[4 * a + i] ||
                  s.prev_colors[8 * a + 4 + i] != s.screen_colors[4 * a + i];
        }
        if (color) f |= kBlendColorDidChange;
      } else {
        // Carries over the change bits already set and drops only the old visibility, which was
        // determined anew above.
        f |= old & ~kIsVisible;
      }
      // Set without comparing positions: being evaluated counts as a change.
      if (!s.mesh_hidden[a]) f |= kVertexPositionsDidChange;
      s.dynamic_flags[a] = f;
      // Saved on every update, with or without a reset, so the next comparison is against the
      // latest results and not against those at the last reset.
      s.prev_opacity[a] = s.opacities[a];
      s.prev_draw_order[a] = s.draw_orders[a];
      s.prev_render_order[a] = s.render_orders[a];
      for (int i = 0; i < 4; ++i) {
        s.prev_colors[8 * a + i] = s.multiply_colors[4 * a + i];
        s.prev_colors[8 * a + 4 + i] = s.screen_colors[4 * a + i];
      }
    }
  }

};

}  // namespace

// Must be given the same m the state was built from, because the array sizes, offsets and pointers
// set up in the constructor belong to it.
void ModelState::update(const MocData& m) {
  Evaluator e{m, *this};
  e.parameters();
  e.parts_and_shapes();
  e.deformers();
  e.meshes();
  e.render_order();
  e.flags();
}

}  // namespace l2d
