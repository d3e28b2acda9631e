#include "l2d/draw.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "l2d/core.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace l2d::draw {
namespace {

// Four floats: one RGBA pixel. Compiles to SIMD where the target has it (SSE, wasm simd128).
typedef float v4 __attribute__((vector_size(16)));
typedef uint8_t u8x4 __attribute__((vector_size(4), aligned(1)));
typedef int32_t i4 __attribute__((vector_size(16)));
// Texels and pixels in integers: 0..255 on 16-bit lanes, RGBA in lanes 0..3 (and for two
// texels side by side, the second in lanes 4..7). Whole 128-bit registers throughout.
typedef uint16_t u16x8 __attribute__((vector_size(16)));
typedef uint8_t u8x16 __attribute__((vector_size(16)));
typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef uint64_t u64x2 __attribute__((vector_size(16)));

// The low eight bytes to 16-bit lanes.
inline u16x8 widen(u8x16 v) {
#if defined(__wasm_simd128__)
  return reinterpret_cast<u16x8>(wasm_u16x8_extend_low_u8x16(reinterpret_cast<v128_t>(v)));
#else
  const u8x16 zero = {};
  return reinterpret_cast<u16x8>(
      __builtin_shufflevector(v, zero, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
#endif
}

// One texel (lanes 0..3).
inline u16x8 load1(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  const u32x4 v = {x, 0, 0, 0};
  return widen(reinterpret_cast<u8x16>(v));
}

// Two texels side by side.
inline u16x8 load2(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  const u64x2 v = {x, 0};
  return widen(reinterpret_cast<u8x16>(v));
}

// Lanes 0..3 (each 0..255) stored as one RGBA8 pixel.
inline void store1(uint8_t* p, u16x8 v) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_packus_epi16(reinterpret_cast<__m128i>(v), reinterpret_cast<__m128i>(v));
  const uint32_t x = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
#elif defined(__wasm_simd128__)
  const v128_t bytes = wasm_u8x16_narrow_i16x8(reinterpret_cast<v128_t>(v), reinterpret_cast<v128_t>(v));
  const uint32_t x = wasm_i32x4_extract_lane(bytes, 0);
#else
  const uint32_t x = uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
#endif
  std::memcpy(p, &x, 4);
}

inline v4 load_texel(const uint8_t* p) { return __builtin_convertvector(*reinterpret_cast<const u8x4*>(p), v4); }

// Stores a 0..1 pixel as 0..255 bytes, rounded and clamped.
inline void store_pixel(uint8_t* p, v4 value) {
  v4 scaled = value * 255.0f + 0.5f;
  scaled = scaled < 0.0f ? 0.0f : scaled;
  scaled = scaled > 255.0f ? 255.0f : scaled;
  *reinterpret_cast<u8x4*>(p) = __builtin_convertvector(__builtin_convertvector(scaled, i4), u8x4);
}

// (a (256 - w) + b w + 128) / 256 per lane, for 0..255 values and w in 0..256. Written as
// a 256 + (b - a) w: the lanes wrap, but the sum lies in 0..65408, so it comes out exact.
inline u16x8 lerp(u16x8 a, u16x8 b, unsigned w) {
  return ((a << 8) + (b - a) * static_cast<uint16_t>(w) + 128) >> 8;
}

// One mip level as the sampling loops hold it: in locals, so that no store to the picture
// makes the compiler read it again.
struct Plane {
  const uint8_t* data;
  int width, height;
  size_t stride;
  size_t down;  // from a texel to the one below it, 0 in a one-texel-high level
  float max_x, max_y;
  int last_x, last_y;  // where a 2 x 2 block may start: its right and lower texels exist
  explicit Plane(const Texture::Level& l)
      : data(l.rgba.data()), width(l.width), height(l.height), stride(static_cast<size_t>(l.width) * 4),
        down(l.height > 1 ? stride : 0), max_x(static_cast<float>(l.width - 1)), max_y(static_cast<float>(l.height - 1)),
        last_x(std::max(0, l.width - 2)), last_y(std::max(0, l.height - 2)) {}
};

// Normal blending of a premultiplied texel weighted by w / 256 (w in 0..256) over the pixel.
inline void over(uint8_t* px, u16x8 texel, uint16_t w) {
  const u16x8 s = (texel * w + 128) >> 8;
  if (s[3] == 255) return store1(px, s);  // covers the pixel
  // pixel (255 - alpha) / 255, rounded.
  u16x8 rest = load1(px) * static_cast<uint16_t>(255 - s[3]) + 128;
  rest = (rest + (rest >> 8)) >> 8;
  // No lane passes 255: premultiplied colour is at most alpha, and rest at most 255 - alpha.
  store1(px, s + rest);
}

// Where four pixels of a row sample one mip level: the top-left texel of each 2 x 2 block
// and the weights of its right and lower neighbours in 1/256 (0..256).
struct Taps {
  alignas(16) int32_t x[4], y[4], wx[4], wy[4];
};

// Texel coordinates (texel centres at +0.5) to taps, edges clamped. A NaN coordinate reads
// texel 0. Weights are taken to 1/256 of a texel, as GPUs filter. A block never starts on
// the last column or row: on the edge it starts one before, with all the weight on the edge.
inline void locate(const Plane& l, v4 fx, v4 fy, Taps& t) {
  fx = fx > 0.0f ? fx : 0.0f;
  fy = fy > 0.0f ? fy : 0.0f;
  fx = fx < l.max_x ? fx : l.max_x;
  fy = fy < l.max_y ? fy : l.max_y;
  const i4 ix = __builtin_convertvector(fx * 256.0f, i4), iy = __builtin_convertvector(fy * 256.0f, i4);
  i4 x = ix >> 8, y = iy >> 8;
  x = x < l.last_x ? x : l.last_x;
  y = y < l.last_y ? y : l.last_y;
  const i4 wx = ix - (x << 8), wy = iy - (y << 8);
  std::memcpy(t.x, &x, sizeof x);
  std::memcpy(t.y, &y, sizeof y);
  std::memcpy(t.wx, &wx, sizeof wx);
  std::memcpy(t.wy, &wy, sizeof wy);
}

// Two texels side by side; in a one-texel-wide level the one twice.
inline u16x8 load_pair(const Plane& l, const uint8_t* p) {
  if (l.width > 1) return load2(p);
  const u16x8 one = load1(p);
  return __builtin_shufflevector(one, one, 0, 1, 2, 3, 0, 1, 2, 3);
}

// The 2 x 2 block of tap i blended down its columns: its left column's texel in lanes 0..3,
// its right column's in 4..7.
inline u16x8 columns(const Plane& l, const Taps& t, int i) {
  const uint8_t* p = l.data + static_cast<size_t>(t.y[i]) * l.stride + static_cast<size_t>(t.x[i]) * 4;
  return lerp(load_pair(l, p), load_pair(l, p + l.down), static_cast<unsigned>(t.wy[i]));
}

// Bilinear sample of tap i; 0..255 in lanes 0..3.
inline u16x8 bilinear(const Plane& l, const Taps& t, int i) {
  const u16x8 v = columns(l, t, i);
  return lerp(v, __builtin_shufflevector(v, v, 4, 5, 6, 7, 4, 5, 6, 7), static_cast<unsigned>(t.wx[i]));
}

// Trilinear sample of tap i: both levels' rows blended in one register, then the levels.
inline u16x8 trilinear(const Plane& l0, const Taps& t0, const Plane& l1, const Taps& t1, int i, unsigned blend) {
  const u16x8 v0 = columns(l0, t0, i), v1 = columns(l1, t1, i);
  const u16x8 left = __builtin_shufflevector(v0, v1, 0, 1, 2, 3, 8, 9, 10, 11);
  const u16x8 right = __builtin_shufflevector(v0, v1, 4, 5, 6, 7, 12, 13, 14, 15);
  const uint16_t w0 = static_cast<uint16_t>(t0.wx[i]), w1 = static_cast<uint16_t>(t1.wx[i]);
  const u16x8 w = {w0, w0, w0, w0, w1, w1, w1, w1};
  const u16x8 both = ((left << 8) + (right - left) * w + 128) >> 8;  // as lerp(), lane by lane
  return lerp(both, __builtin_shufflevector(both, both, 4, 5, 6, 7, 4, 5, 6, 7), blend);
}

// Texel coordinates of a triangle as affine functions of the pixel centre, for the one or
// two mip levels a GPU's trilinear filter would read.
struct Sampler {
  const Texture::Level* level[2] = {nullptr, nullptr};
  float blend = 0;  // share of level[1]
  unsigned blend256 = 0;  // the same in 1/256
  // Level i: fx = fx0 + dfx_dx * px + dfx_dy * py, and the same for fy.
  float fx0[2], fy0[2], dfx_dx[2], dfx_dy[2], dfy_dx[2], dfy_dy[2];
};

// Doubled signed area; positive when a, b, c run clockwise on the pixel grid (y down).
inline double signed_area(const float* a, const float* b, const float* c) {
  return (double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(b[1]) - a[1]) * (double(c[0]) - a[0]);
}

bool set_up_sampler(Sampler& s, const Texture& t, const float* p0, const float* p1, const float* p2,
                    const float* t0, const float* t1, const float* t2) {
  const double det = signed_area(p0, p1, p2);
  if (det == 0 || !std::isfinite(det)) return false;
  const double x1 = double(p1[0]) - p0[0], y1 = double(p1[1]) - p0[1];
  const double x2 = double(p2[0]) - p0[0], y2 = double(p2[1]) - p0[1];
  const double du1 = double(t1[0]) - t0[0], du2 = double(t2[0]) - t0[0];
  const double dv1 = double(t1[1]) - t0[1], dv2 = double(t2[1]) - t0[1];
  const double dudx = (du1 * y2 - du2 * y1) / det, dudy = (du2 * x1 - du1 * x2) / det;
  const double dvdx = (dv1 * y2 - dv2 * y1) / det, dvdy = (dv2 * x1 - dv1 * x2) / det;
  // u, v at the pixel origin.
  const double u00 = t0[0] - dudx * p0[0] - dudy * p0[1];
  const double v00 = t0[1] - dvdx * p0[0] - dvdy * p0[1];
  // Level of detail as a GPU picks it: the longer of the two pixel steps, in texels.
  const double w = t.width(), h = t.height();
  const double rx = dudx * w, ry = dvdx * h, sx = dudy * w, sy = dvdy * h;
  const double lod = 0.5 * std::log2(std::max(rx * rx + ry * ry, sx * sx + sy * sy));
  const int top = t.level_count() - 1;
  int levels[2] = {0, 0};
  s.blend = 0;
  if (lod > 0) {
    const double whole = std::floor(lod);
    levels[0] = std::min(static_cast<int>(whole), top);
    levels[1] = std::min(levels[0] + 1, top);
    if (levels[1] != levels[0]) s.blend = static_cast<float>(lod - whole);
    if (s.blend < 1.0f / 256) s.blend = 0;
  }
  s.blend256 = static_cast<unsigned>(s.blend * 256 + 0.5f);
  for (int i = 0; i < 2; ++i) {
    const Texture::Level& l = t.level(levels[i]);
    s.level[i] = &l;
    // fx = u W - 0.5, fy = (1 - v) H - 0.5: row 0 of the image is v = 1.
    s.dfx_dx[i] = static_cast<float>(dudx * l.width);
    s.dfx_dy[i] = static_cast<float>(dudy * l.width);
    s.fx0[i] = static_cast<float>(u00 * l.width - 0.5);
    s.dfy_dx[i] = static_cast<float>(-dvdx * l.height);
    s.dfy_dy[i] = static_cast<float>(-dvdy * l.height);
    s.fy0[i] = static_cast<float>((1 - v00) * l.height - 0.5);
  }
  return true;
}

// Calls fn(x0, x1, y) for every run [x0, x1] of pixels in row y of `clip` whose centres lie
// inside the triangle, with a top-left rule so that triangles sharing an edge cover each
// pixel on it once.
template <typename Fn>
void for_each_span(const float* p0, const float* p1, const float* p2, const Rect& clip, Fn&& fn) {
  double area = signed_area(p0, p1, p2);
  if (area == 0 || !std::isfinite(area)) return;
  const float* a = p0;
  const float* b = area < 0 ? p2 : p1;
  const float* c = area < 0 ? p1 : p2;
  const double minx = std::min({a[0], b[0], c[0]}), maxx = std::max({a[0], b[0], c[0]});
  const double miny = std::min({a[1], b[1], c[1]}), maxy = std::max({a[1], b[1], c[1]});
  const int x0 = std::max(clip.x0, static_cast<int>(std::floor(minx - 0.5)));
  const int x1 = std::min(clip.x1 - 1, static_cast<int>(std::ceil(maxx - 0.5)));
  // Only rows whose pixel centres lie between the highest and the lowest corner can hold one.
  const int y0 = std::max(clip.y0, static_cast<int>(std::ceil(miny - 0.5)));
  const int y1 = std::min(clip.y1 - 1, static_cast<int>(std::floor(maxy - 0.5)));
  if (x0 > x1 || y0 > y1) return;
  const float* eo[3] = {b, c, a};
  const float* eq[3] = {c, a, b};
  bool inclusive[3];
  double ex[3], ey[3], step[3];
  for (int i = 0; i < 3; ++i) {
    ex[i] = double(eq[i][0]) - eo[i][0];
    ey[i] = double(eq[i][1]) - eo[i][1];
    inclusive[i] = ey[i] < 0 || (ey[i] == 0 && ex[i] > 0);
    step[i] = ey[i] != 0 ? 1 / -ey[i] : 0;  // pixels along the row per unit of edge value
  }
  int left[3], right[3], lefts = 0, rights = 0;
  for (int i = 0; i < 3; ++i) {
    if (ey[i] < 0) left[lefts++] = i;
    else if (ey[i] > 0) right[rights++] = i;
  }
  // floor and ceil of a row offset, clamped to a range wider than any picture.
  const auto down = [](double v) {
    v = std::clamp(v, -1e9, 1e9);
    const double t = static_cast<double>(static_cast<long long>(v));
    return t > v ? t - 1 : t;
  };
  const auto up = [](double v) {
    v = std::clamp(v, -1e9, 1e9);
    const double t = static_cast<double>(static_cast<long long>(v));
    return t < v ? t + 1 : t;
  };
  // The part of each edge's value at the row's first pixel that is the same on every row.
  double along[3];
  for (int i = 0; i < 3; ++i) along[i] = ey[i] * (x0 + 0.5 - eo[i][0]);
  for (int y = y0; y <= y1; ++y) {
    const double py = y + 0.5;
    // Edge i at pixel x: e = ex (py - oy) - ey (x + 0.5 - ox), >= 0 inside.
    double e0[3];
    for (int i = 0; i < 3; ++i) e0[i] = ex[i] * (py - eo[i][1]) - along[i];
    auto holds = [&](int i, int x) {
      const double e = e0[i] - ey[i] * (x - x0);
      return e > 0 || (e == 0 && inclusive[i]);
    };
    // Edges that rise along the row bound it on the left, falling ones on the right: the run
    // starts where every left edge holds and ends where every right edge still does.
    auto left_holds = [&](int x) {
      for (int k = 0; k < lefts; ++k) {
        if (!holds(left[k], x)) return false;
      }
      return true;
    };
    auto right_holds = [&](int x) {
      for (int k = 0; k < rights; ++k) {
        if (!holds(right[k], x)) return false;
      }
      return true;
    };
    // The row's run, from where each edge crosses it (a pixel of slack), then exact.
    double lo = x0, hi = x1;
    bool row = true;
    for (int i = 0; i < 3 && row; ++i) {
      const double slope = -ey[i];
      if (slope > 0) lo = std::max(lo, x0 + down(-e0[i] * step[i]));
      else if (slope < 0) hi = std::min(hi, x0 + up(-e0[i] * step[i]));
      else row = e0[i] > 0 || (e0[i] == 0 && inclusive[i]);
    }
    if (!row || lo > hi) continue;
    int from = static_cast<int>(lo), to = static_cast<int>(hi);
    while (from <= to && !left_holds(from)) ++from;
    while (to >= from && !right_holds(to)) --to;
    if (from <= to) fn(from, to, y);
  }
}

Rect pixel_box(const float* p, int vertices, int width, int height) {
  float minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  for (int v = 0; v < vertices; ++v) {
    const float x = p[2 * v], y = p[2 * v + 1];
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    minx = std::min(minx, x);
    maxx = std::max(maxx, x);
    miny = std::min(miny, y);
    maxy = std::max(maxy, y);
  }
  if (!(maxx >= minx) || !(maxy >= miny)) return {};
  // Every pixel whose centre may fall inside, and one more on each side.
  const auto lo = [](float v) { return static_cast<int>(std::max(-1e6f, std::floor(v - 0.5f))) - 1; };
  const auto hi = [](float v) { return static_cast<int>(std::min(1e6f, std::ceil(v - 0.5f))) + 2; };
  return Rect{lo(minx), lo(miny), hi(maxx), hi(maxy)}.intersect(Rect{0, 0, width, height});
}

// Whether any vertex is farther than `step` pixels from where it is drawn (with no step: whether
// anything moved at all; a drawable never drawn, NaN places, always counts as moved).
bool moved(const float* now, const float* shown, int vertices, float step) {
  if (step <= 0) return std::memcmp(now, shown, static_cast<size_t>(vertices) * 2 * sizeof(float)) != 0;
  const float limit = step * step;
  for (int v = 0; v < vertices; ++v) {
    const float dx = now[2 * v] - shown[2 * v], dy = now[2 * v + 1] - shown[2 * v + 1];
    if (!(dx * dx + dy * dy <= limit)) return true;
  }
  return false;
}

bool culled(uint8_t flags, const float* a, const float* b, const float* c) {
  // One-sided meshes show their front: a negative signed area on the pixel grid (y down).
  return !(flags & kIsDoubleSided) && signed_area(a, b, c) > 0;
}

// Calls fn(x, y, texel) for the drawable's covered pixels inside clip, texel 0..255 per lane.
template <typename Fn>
long long for_each_texel(Model& model, int d, const float* pixels, const Texture& t, const Rect& clip, Fn&& fn) {
  const uint16_t* indices = model.drawable_indices()[d];
  const int index_count = model.drawable_index_counts()[d];
  const int vertex_count = model.drawable_vertex_counts()[d];
  const float* uvs = model.drawable_vertex_uvs()[d];
  const uint8_t flags = model.drawable_constant_flags()[d];
  long long shaded = 0;
  Sampler s;
  for (int k = 0; k + 2 < index_count; k += 3) {
    const int i0 = indices[k], i1 = indices[k + 1], i2 = indices[k + 2];
    if (i0 >= vertex_count || i1 >= vertex_count || i2 >= vertex_count) continue;
    const float* a = &pixels[2 * i0];
    const float* b = &pixels[2 * i1];
    const float* c = &pixels[2 * i2];
    if (culled(flags, a, b, c)) continue;
    // Triangles wholly outside the clip cost no set-up.
    if (std::max({a[0], b[0], c[0]}) < clip.x0 - 1 || std::min({a[0], b[0], c[0]}) > clip.x1 + 1 ||
        std::max({a[1], b[1], c[1]}) < clip.y0 - 1 || std::min({a[1], b[1], c[1]}) > clip.y1 + 1) {
      continue;
    }
    if (!set_up_sampler(s, t, a, b, c, &uvs[2 * i0], &uvs[2 * i1], &uvs[2 * i2])) continue;
    const Plane plane0(*s.level[0]), plane1(*s.level[1]);
    for_each_span(a, b, c, clip, [&](int from, int to, int y) {
      shaded += to - from + 1;
      // Texel coordinates from the pixel's own centre, never stepped along the row: a pixel
      // comes out the same whichever region it is redrawn in.
      const float py = y + 0.5f;
      const Plane l0 = plane0;
      const float fdx = s.dfx_dx[0], fdy = s.dfy_dx[0];
      const float fx = s.fx0[0] + s.dfx_dy[0] * py, fy = s.fy0[0] + s.dfy_dy[0] * py;
      const unsigned blend = s.blend256;
      // Four pixels at a time; each pixel's coordinates are computed the same way in any lane.
      const v4 lanes = {0.5f, 1.5f, 2.5f, 3.5f};
      Taps near, far;
      if (blend == 0) {
        for (int x = from; x <= to; x += 4) {
          const v4 px = static_cast<float>(x) + lanes;
          locate(l0, fx + fdx * px, fy + fdy * px, near);
          for (int i = 0, n = std::min(4, to - x + 1); i < n; ++i) fn(x + i, y, bilinear(l0, near, i));
        }
        return;
      }
      const Plane l1 = plane1;
      const float gdx = s.dfx_dx[1], gdy = s.dfy_dx[1];
      const float gx = s.fx0[1] + s.dfx_dy[1] * py, gy = s.fy0[1] + s.dfy_dy[1] * py;
      for (int x = from; x <= to; x += 4) {
        const v4 px = static_cast<float>(x) + lanes;
        locate(l0, fx + fdx * px, fy + fdy * px, near);
        locate(l1, gx + gdx * px, gy + gdy * px, far);
        for (int i = 0, n = std::min(4, to - x + 1); i < n; ++i) {
          fn(x + i, y, trilinear(l0, near, l1, far, i, blend));
        }
      }
    });
  }
  return shaded;
}

// Rectangles close enough to redraw as one: they overlap or nearly touch.
bool near(const Rect& a, const Rect& b) {
  constexpr int kGap = 16;
  return a.x0 <= b.x1 + kGap && b.x0 <= a.x1 + kGap && a.y0 <= b.y1 + kGap && b.y0 <= a.y1 + kGap;
}

// Merges rectangles until no two are near each other and at most `limit` remain, always
// joining the pair whose union adds the least area.
void merge_regions(std::vector<Rect>& rects, size_t limit) {
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < rects.size() && !merged; ++i) {
      for (size_t j = i + 1; j < rects.size(); ++j) {
        if (!near(rects[i], rects[j])) continue;
        rects[i].unite(rects[j]);
        rects.erase(rects.begin() + static_cast<long>(j));
        merged = true;
        break;
      }
    }
  }
  while (rects.size() > limit) {
    size_t bi = 0, bj = 1;
    long long best = -1;
    for (size_t i = 0; i < rects.size(); ++i) {
      for (size_t j = i + 1; j < rects.size(); ++j) {
        Rect u = rects[i];
        u.unite(rects[j]);
        const long long added = u.area() - rects[i].area() - rects[j].area();
        if (best < 0 || added < best) {
          best = added;
          bi = i;
          bj = j;
        }
      }
    }
    rects[bi].unite(rects[bj]);
    rects.erase(rects.begin() + static_cast<long>(bj));
    merge_regions(rects, limit);
  }
}

}  // namespace

void Rect::unite(const Rect& r) {
  if (r.empty()) return;
  if (empty()) {
    *this = r;
    return;
  }
  x0 = std::min(x0, r.x0);
  y0 = std::min(y0, r.y0);
  x1 = std::max(x1, r.x1);
  y1 = std::max(y1, r.y1);
}

Rect Rect::intersect(const Rect& r) const {
  Rect out{std::max(x0, r.x0), std::max(y0, r.y0), std::min(x1, r.x1), std::min(y1, r.y1)};
  return out.empty() ? Rect{} : out;
}

Texture Texture::blank(int width, int height) {
  Texture t;
  if (width <= 0 || height <= 0) return t;
  t.levels_.push_back(Level{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)});
  return t;
}

Texture Texture::from_straight_rgba(int width, int height, const uint8_t* rgba) {
  Texture t = blank(width, height);
  if (t.levels_.empty() || !rgba) return Texture{};
  std::memcpy(t.base_pixels(), rgba, t.levels_[0].rgba.size());
  t.finish();
  return t;
}

void Texture::finish() {
  if (levels_.empty()) return;
  levels_.resize(1);
  std::vector<uint8_t>& base = levels_[0].rgba;
  for (size_t i = 0, n = base.size(); i < n; i += 4) {
    const unsigned a = base[i + 3];
    for (int c = 0; c < 3; ++c) base[i + c] = static_cast<uint8_t>((base[i + c] * a + 127) / 255);
  }
  Texture& t = *this;
  // Box-filtered chain down to 1 x 1 (odd sizes round down, edges clamp).
  while (t.levels_.back().width > 1 || t.levels_.back().height > 1) {
    const Level& s = t.levels_.back();
    Level d{std::max(1, s.width / 2), std::max(1, s.height / 2), {}};
    d.rgba.resize(static_cast<size_t>(d.width) * d.height * 4);
    for (int y = 0; y < d.height; ++y) {
      const uint8_t* r0 = &s.rgba[static_cast<size_t>(std::min(2 * y, s.height - 1)) * s.width * 4];
      const uint8_t* r1 = &s.rgba[static_cast<size_t>(std::min(2 * y + 1, s.height - 1)) * s.width * 4];
      for (int x = 0; x < d.width; ++x) {
        const int a = std::min(2 * x, s.width - 1) * 4, b = std::min(2 * x + 1, s.width - 1) * 4;
        for (int c = 0; c < 4; ++c) {
          d.rgba[(static_cast<size_t>(y) * d.width + x) * 4 + c] =
              static_cast<uint8_t>((r0[a + c] + r0[b + c] + r1[a + c] + r1[b + c] + 2) / 4);
        }
      }
    }
    t.levels_.push_back(std::move(d));
  }
}

void Texture::drop_levels(int k) {
  k = std::min(k, level_count() - 1);
  if (k > 0) levels_.erase(levels_.begin(), levels_.begin() + k);
}

size_t Texture::bytes() const {
  size_t n = 0;
  for (const Level& l : levels_) n += l.rgba.size();
  return n;
}

Painter::Painter(int width, int height) : width_(0), height_(0) { resize(width, height); }

void Painter::resize(int width, int height) {
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  picture_.assign(static_cast<size_t>(width_) * height_ * 4, 0);
  for (Drawn& d : drawn_) d = Drawn{};
  full_ = true;
}

Rect Painter::clear() {
  std::fill(picture_.begin(), picture_.end(), uint8_t{0});
  regions_.assign(1, Rect{0, 0, width_, height_});
  model_ = nullptr;
  textures_ = nullptr;
  full_ = true;
  return Rect{0, 0, width_, height_};
}

void Painter::track_model(Model& model, const std::vector<Texture>& textures) {
  model_ = &model;
  textures_ = &textures;
  const int n = model.drawable_count();
  offsets_.assign(static_cast<size_t>(n) + 1, 0);
  for (int d = 0; d < n; ++d) offsets_[d + 1] = offsets_[d] + 2 * static_cast<size_t>(model.drawable_vertex_counts()[d]);
  positions_.assign(offsets_[n], 0);
  shown_.assign(offsets_[n], NAN);
  last_.assign(offsets_[n], NAN);
  drawn_.assign(static_cast<size_t>(n), Drawn{});
  is_mask_.assign(static_cast<size_t>(n), 0);
  for (int d = 0; d < n; ++d) {
    for (int m = 0; m < model.drawable_mask_counts()[d]; ++m) {
      const int j = model.drawable_masks()[d][m];
      if (j >= 0 && j < n) is_mask_[j] = 1;
    }
  }
  order_.assign(static_cast<size_t>(n), -1);
  full_ = true;
}

Rect Painter::draw(Model& model, const std::vector<Texture>& textures, const Transform& xf, float opacity) {
  stats_ = {};
  if (&model != model_ || &textures != textures_) track_model(model, textures);
  if (!(xf == transform_) || opacity != opacity_) full_ = true;
  transform_ = xf;
  opacity_ = opacity;

  const int n = model.drawable_count();
  const uint8_t* dynamic = model.dynamic_flags();
  const float* opacities = model.drawable_opacities();
  const float* multiply = model.drawable_multiply_colors();
  const float* screen = model.drawable_screen_colors();
  const int32_t* orders = model.drawable_render_orders();
  regions_.clear();
  for (int d = 0; d < n; ++d) {
    const float* p = model.drawable_vertex_positions()[d];
    float* out = &positions_[offsets_[d]];
    const int vertices = model.drawable_vertex_counts()[d];
    for (int v = 0; v < vertices; ++v) {
      const float x = p[2 * v], y = p[2 * v + 1];
      out[2 * v] = xf.a * x + xf.c * y + xf.tx;
      out[2 * v + 1] = xf.b * x + xf.d * y + xf.ty;
    }
    Drawn now;
    now.box = pixel_box(out, vertices, width_, height_);
    now.opacity = opacities[d] * opacity;
    now.shown = (dynamic[d] & kIsVisible) && now.opacity > 0 && !now.box.empty();
    for (int i = 0; i < 3; ++i) {
      // In blue-green-red order the tints' red and blue trade places like the texels'.
      const int c = bgra_ ? 2 - i : i;
      now.tint[i] = multiply[4 * d + c];
      now.tint[3 + i] = screen[4 * d + c];
    }
    now.order = orders[d];
    Drawn& was = drawn_[static_cast<size_t>(d)];
    float* shown = &shown_[offsets_[d]];
    bool changed = full_ || now.shown != was.shown;
    if (!changed && now.shown) {
      changed = now.opacity != was.opacity || now.order != was.order ||
                std::memcmp(now.tint, was.tint, sizeof now.tint) != 0;
    }
    // Held back by the step until it has moved that far, or until it comes to rest: then it
    // is drawn at its exact place.
    if (!changed && step_ > 0) {
      changed = moved(out, shown, vertices, step_) ||
                (!moved(out, &last_[offsets_[d]], vertices, 0) && moved(out, shown, vertices, 0));
    } else if (!changed) {
      changed = moved(out, shown, vertices, 0);
    }
    if (!changed) continue;  // still drawn where it was
    if (now.shown || was.shown || is_mask_[static_cast<size_t>(d)]) {
      Rect both = was.box;
      both.unite(now.box);
      if (!both.empty()) regions_.push_back(both);
    }
    std::memcpy(shown, out, static_cast<size_t>(vertices) * 2 * sizeof(float));
    was = now;
  }
  if (full_) regions_.assign(1, Rect{0, 0, width_, height_});
  full_ = false;
  merge_regions(regions_, kMaxRegions);
  Rect box;
  for (const Rect& region : regions_) {
    redraw(model, textures, region);
    box.unite(region);
  }
  positions_.swap(last_);
  return box;
}

void Painter::redraw(Model& model, const std::vector<Texture>& textures, const Rect& region) {
  for (int y = region.y0; y < region.y1; ++y) {
    std::memset(&picture_[(static_cast<size_t>(y) * width_ + region.x0) * 4], 0, static_cast<size_t>(region.width()) * 4);
  }
  const int n = model.drawable_count();
  std::fill(order_.begin(), order_.end(), -1);
  for (int d = 0; d < n; ++d) {
    const int r = model.drawable_render_orders()[d];
    if (r >= 0 && r < n) order_[static_cast<size_t>(r)] = d;
  }
  auto texture_of = [&](int d) -> const Texture* {
    const int t = model.drawable_texture_indices()[d];
    if (t < 0 || t >= static_cast<int>(textures.size()) || textures[static_cast<size_t>(t)].level_count() == 0) return nullptr;
    return &textures[static_cast<size_t>(t)];
  };
  // Masks drawn this frame: which drawables, where, and where their coverage sits in mask_.
  struct MaskArea {
    const int32_t* masks;
    int count;
    Rect box;
    size_t offset;
  };
  std::vector<MaskArea> areas;
  size_t used = 0;
  auto mask_area = [&](int d) -> const MaskArea& {
    const int32_t* masks = model.drawable_masks()[d];
    const int count = model.drawable_mask_counts()[d];
    for (const MaskArea& a : areas) {
      if (a.count == count && std::equal(masks, masks + count, a.masks)) return a;
    }
    Rect box;
    for (int m = 0; m < count; ++m) {
      if (masks[m] >= 0 && masks[m] < n) box.unite(drawn_[static_cast<size_t>(masks[m])].box);
    }
    // Coverage is needed only where a shown drawable clipped by these masks lies.
    Rect users;
    for (int k = 0; k < n; ++k) {
      const int k_count = model.drawable_mask_counts()[k];
      const int32_t* k_masks = model.drawable_masks()[k];
      if (drawn_[static_cast<size_t>(k)].shown && k_count == count && std::equal(masks, masks + count, k_masks)) {
        users.unite(drawn_[static_cast<size_t>(k)].box);
      }
    }
    box = box.intersect(users).intersect(region);
    MaskArea area{masks, count, box, used};
    used += static_cast<size_t>(box.area());
    if (mask_.size() < used) mask_.resize(used);
    float* cover = &mask_[area.offset];
    std::fill(cover, cover + box.area(), 0.0f);
    for (int m = 0; m < count && !box.empty(); ++m) {
      const int j = masks[m];
      const Texture* t = j >= 0 && j < n ? texture_of(j) : nullptr;
      if (!t) continue;
      const size_t cover_row = static_cast<size_t>(box.width());
      stats_.pixels_shaded += for_each_texel(model, j, &shown_[offsets_[j]], *t, box, [=](int x, int y, u16x8 texel) {
        float& c = cover[static_cast<size_t>(y - box.y0) * cover_row + static_cast<size_t>(x - box.x0)];
        const float a = texel[3] * (1.0f / 255);
        c = a + c * (1 - a);
      });
    }
    areas.push_back(area);
    return areas.back();
  };

  const uint8_t* constant = model.drawable_constant_flags();
  for (int k = 0; k < n; ++k) {
    const int d = order_[static_cast<size_t>(k)];
    if (d < 0) continue;
    const Drawn& now = drawn_[static_cast<size_t>(d)];
    if (!now.shown) continue;
    Rect clip = now.box.intersect(region);
    if (clip.empty()) continue;
    const Texture* t = texture_of(d);
    if (!t) continue;
    const uint8_t flags = constant[d];
    const bool masked = model.drawable_mask_counts()[d] > 0;
    const bool inverted = masked && (flags & kIsInvertedMask);
    const MaskArea* area = masked ? &mask_area(d) : nullptr;
    // Outside its masks' area a clipped drawable shows nothing (or, inverted, everything).
    if (area && !inverted) clip = clip.intersect(area->box);
    if (clip.empty()) continue;
    ++stats_.drawables_drawn;
    const v4 multiply{now.tint[0], now.tint[1], now.tint[2], 1};
    const v4 screen{now.tint[3], now.tint[4], now.tint[5], 0};
    const float op = now.opacity * (1.0f / 255);
    const int blend = (flags & kBlendAdditive) ? 1 : (flags & kBlendMultiplicative) ? 2 : 0;
    const float* cover = area ? &mask_[area->offset] : nullptr;
    // Untinted normal blending, by far the most common, stays in integers.
    const bool plain = blend == 0 && multiply[0] == 1 && multiply[1] == 1 && multiply[2] == 1 && screen[0] == 0 &&
                       screen[1] == 0 && screen[2] == 0;
    const float op256 = now.opacity * 256;
    const uint16_t weight256 = static_cast<uint16_t>(std::clamp(op256 + 0.5f, 0.0f, 256.0f));
    // How much of a pixel the masks let through: their coverage, 0 outside their area, or
    // for an inverted mask what the coverage leaves.
    const Rect mask_box = area ? area->box : Rect{};
    const size_t mask_row = static_cast<size_t>(mask_box.width());
    auto coverage = [=](int x, int y) {
      float m = 0;
      if (x >= mask_box.x0 && x < mask_box.x1 && y >= mask_box.y0 && y < mask_box.y1) {
        m = cover[static_cast<size_t>(y - mask_box.y0) * mask_row + static_cast<size_t>(x - mask_box.x0)];
      }
      return inverted ? 1 - m : m;
    };
    uint8_t* const picture = picture_.data();
    const size_t row = static_cast<size_t>(width_) * 4;
    if (plain && !area) {
      stats_.pixels_shaded += for_each_texel(model, d, &shown_[offsets_[d]], *t, clip, [=](int x, int y, u16x8 texel) {
        if (texel[3] == 0) return;
        over(picture + y * row + static_cast<size_t>(x) * 4, texel, weight256);
      });
      continue;
    }
    if (plain) {
      stats_.pixels_shaded += for_each_texel(model, d, &shown_[offsets_[d]], *t, clip, [=](int x, int y, u16x8 texel) {
        if (texel[3] == 0) return;
        const uint16_t w = static_cast<uint16_t>(std::clamp(op256 * coverage(x, y) + 0.5f, 0.0f, 256.0f));
        over(picture + y * row + static_cast<size_t>(x) * 4, texel, w);
      });
      continue;
    }
    stats_.pixels_shaded += for_each_texel(model, d, &shown_[offsets_[d]], *t, clip, [&](int x, int y, u16x8 texel16) {
      // A transparent texel (premultiplied: all zero) changes nothing in any blend mode.
      if (texel16[3] == 0) return;
      const v4 texel = {float(texel16[0]), float(texel16[1]), float(texel16[2]), float(texel16[3])};
      // Tints on premultiplied colour: multiply, then screen scaled by alpha.
      v4 s = texel * multiply;
      s = s + screen * texel[3] - s * screen;
      float weight = op;
      if (area) weight *= coverage(x, y);
      s *= weight;
      uint8_t* px = picture + y * row + static_cast<size_t>(x) * 4;
      const v4 dst = load_texel(px) * (1.0f / 255);
      v4 out;
      if (blend == 0) {
        out = s + dst * (1 - s[3]);
      } else if (blend == 1) {
        out = s + dst;
        out[3] = dst[3];
      } else {
        out = s * dst + dst * (1 - s[3]);
        out[3] = dst[3];
      }
      store_pixel(px, out);
    });
  }
}

namespace {
// ceil(2^24 / a): n / a == (n * kReciprocal[a]) >> 24 for every n < 2^16 and a in 1..255.
constexpr auto kReciprocal = [] {
  std::array<uint32_t, 256> r{};
  for (uint32_t a = 1; a < 256; ++a) r[a] = ((1u << 24) + a - 1) / a;
  return r;
}();
}  // namespace

void Painter::copy_straight(const Rect& region, uint8_t* out) const {
  const Rect r = region.intersect(Rect{0, 0, width_, height_});
  for (int y = r.y0; y < r.y1; ++y) {
    const uint8_t* p = &picture_[(static_cast<size_t>(y) * width_ + r.x0) * 4];
    for (int x = 0; x < r.width(); ++x, p += 4, out += 4) {
      const unsigned a = p[3];
      if (a == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      // (c 255 + a / 2) / a by a multiplication: exact for numerators below 2^16.
      const uint64_t m = kReciprocal[a];
      for (int c = 0; c < 3; ++c) {
        out[c] = static_cast<uint8_t>(std::min<uint64_t>(255, ((p[c] * 255u + a / 2) * m) >> 24));
      }
      out[3] = static_cast<uint8_t>(a);
    }
  }
}

}  // namespace l2d::draw
