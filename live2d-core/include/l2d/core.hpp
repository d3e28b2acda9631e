// Public interface of the l2d runtime: reads moc3 files and evaluates models.
//
// Every array returned by Moc and Model is contiguous and keeps its address for
// the life of the object that returned it, so callers (e.g. a WebAssembly
// facade) may wrap them as typed arrays once, right after creation.
// Nothing here throws; failures are reported through return values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace l2d {

// Library version, encoded like 0xMMmmpppp (major, minor, patch).
inline constexpr uint32_t kLibraryVersion = 0x05000000u;

// Constant drawable flags (Drawable::constant_flags()).
enum ConstantFlag : uint8_t {
  kBlendAdditive = 1 << 0,
  kBlendMultiplicative = 1 << 1,
  kIsDoubleSided = 1 << 2,
  kIsInvertedMask = 1 << 3,
};

// Dynamic drawable flags (Model::dynamic_flags()).
enum DynamicFlag : uint8_t {
  kIsVisible = 1 << 0,
  kVisibilityDidChange = 1 << 1,
  kOpacityDidChange = 1 << 2,
  kDrawOrderDidChange = 1 << 3,
  kRenderOrderDidChange = 1 << 4,
  kVertexPositionsDidChange = 1 << 5,
  kBlendColorDidChange = 1 << 6,
};

// Parameter types (Model::parameter_types()).
enum ParameterType : int32_t {
  kParameterNormal = 0,
  kParameterBlendShape = 1,
};

// moc3 format versions as reported by Moc::version().
enum MocVersion : uint32_t {
  kMocVersionUnknown = 0,
  kMocVersion30 = 1,
  kMocVersion33 = 2,
  kMocVersion40 = 3,
  kMocVersion42 = 4,
  kMocVersion50 = 5,
};

struct CanvasInfo {
  float width = 0;           // canvas size in pixels
  float height = 0;
  float origin_x = 0;        // origin of the model space in canvas pixels
  float origin_y = 0;
  float pixels_per_unit = 1;
};

struct MocData;  // parsed, validated file contents (internal)

class Moc {
 public:
  static constexpr uint32_t kLatestSupportedVersion = kMocVersion50;

  // Parses and validates a moc3 file. The bytes are copied; the caller may free
  // them afterwards. Returns null and fills *error (if given) on any failure.
  static std::unique_ptr<Moc> load(const uint8_t* data, size_t size, std::string* error = nullptr);

  // True when the bytes form a complete, consistent moc3 file this library can load.
  static bool check_consistency(const uint8_t* data, size_t size);

  // Version byte of the file (see MocVersion); 0 if unknown.
  static uint32_t peek_version(const uint8_t* data, size_t size);

  uint32_t version() const;

  const MocData& data() const { return *data_; }

  ~Moc();
  Moc(const Moc&) = delete;
  Moc& operator=(const Moc&) = delete;

 private:
  Moc();
  std::shared_ptr<const MocData> data_;
  friend class Model;
};

struct ModelState;  // evaluation buffers (internal)

class Model {
 public:
  // The model shares the moc's parsed data; the Moc may be destroyed first.
  static std::unique_ptr<Model> create(const Moc& moc);

  const CanvasInfo& canvas() const;

  // Parameters.
  int32_t parameter_count() const;
  const char* const* parameter_ids() const;
  const int32_t* parameter_types() const;
  const float* parameter_minimum_values() const;
  const float* parameter_maximum_values() const;
  const float* parameter_default_values() const;
  const int32_t* parameter_key_counts() const;
  const float* const* parameter_key_values() const;
  const uint8_t* parameter_repeats() const;  // 1 when the parameter wraps around
  float* parameter_values();

  // Parts.
  int32_t part_count() const;
  const char* const* part_ids() const;
  const int32_t* part_parent_indices() const;
  float* part_opacities();

  // Drawables (art meshes), static data.
  int32_t drawable_count() const;
  const char* const* drawable_ids() const;
  const uint8_t* drawable_constant_flags() const;
  const int32_t* drawable_texture_indices() const;
  const int32_t* drawable_parent_part_indices() const;
  const int32_t* drawable_mask_counts() const;
  const int32_t* const* drawable_masks() const;
  const int32_t* drawable_vertex_counts() const;
  const int32_t* drawable_index_counts() const;
  const uint16_t* const* drawable_indices() const;
  const float* const* drawable_vertex_uvs() const;  // x,y pairs

  // Drawables, results of update().
  uint8_t* dynamic_flags();
  const int32_t* drawable_draw_orders() const;
  const int32_t* drawable_render_orders() const;
  const float* drawable_opacities() const;
  const float* drawable_multiply_colors() const;  // r,g,b,a per drawable
  const float* drawable_screen_colors() const;    // r,g,b,a per drawable
  const float* const* drawable_vertex_positions() const;  // x,y pairs, model units

  // Evaluates the model for the current parameter values and part opacities.
  // Parameter values are clamped to their range (wrapped for repeating ones)
  // and written back. A drawable whose keyform bindings (or deformers) see a
  // parameter outside their keys is hidden: its visibility bit clears and its
  // other results keep their previous values.
  // Dynamic flags: a new model (evaluated in its default state at creation)
  // reports every "did change" bit. The first update after a reset replaces
  // the "did change" bits with what that update changed; later updates keep
  // them until the next reset (only visibility and vertex positions follow
  // every update).
  void update();
  // Takes effect at the next update(): until then the flags still read as the
  // last update left them, so a caller that updates, resets, then draws sees
  // at draw time what the update changed.
  void reset_dynamic_flags();

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

 private:
  Model();
  std::shared_ptr<const MocData> moc_;
  std::unique_ptr<ModelState> s_;
};

}  // namespace l2d
