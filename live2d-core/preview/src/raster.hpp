// Software rasterizer for textured 2D meshes with premultiplied alpha: the blend
// modes, clipping masks, culling and colour tints a Live2D drawable needs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace l2d::raster {

// A texture with its mip chain. Texels are RGBA8 with premultiplied alpha; row 0 is
// the top of the image. UV (0,0) is the bottom-left corner, (1,1) the top-right.
class Texture {
 public:
  struct Level {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
  };
  Texture() = default;
  // Takes straight-alpha RGBA8 (as stored in PNG files) and premultiplies it.
  static Texture from_straight_rgba(int width, int height, const uint8_t* rgba);
  int width() const { return levels_.empty() ? 0 : levels_[0].width; }
  int height() const { return levels_.empty() ? 0 : levels_[0].height; }
  int level_count() const { return static_cast<int>(levels_.size()); }
  const Level& level(int i) const { return levels_[static_cast<size_t>(i)]; }
  // Bilinear sample of a mip level with clamped edges; out: premultiplied RGBA in [0,1].
  void sample(float u, float v, int level, float out[4]) const;

 private:
  std::vector<Level> levels_;
};

enum class Blend { kNormal, kAdditive, kMultiplicative };

// One mesh in target pixel coordinates (x right, y down).
struct Mesh {
  const float* positions = nullptr;  // x,y per vertex, pixels
  const float* uvs = nullptr;        // u,v per vertex
  int vertex_count = 0;
  const uint16_t* indices = nullptr;  // three per triangle
  int index_count = 0;
  const Texture* texture = nullptr;
  float opacity = 1;
  float multiply[3] = {1, 1, 1};
  float screen[3] = {0, 0, 0};
  Blend blend = Blend::kNormal;
  // Drop back faces. Front faces run counter-clockwise in model space (y up); on the
  // pixel grid (y down) their signed_area() is negative.
  bool cull_back_faces = false;
};

// Coverage of a set of mask meshes: 1 - prod(1 - alpha_i) per pixel.
class Mask {
 public:
  Mask(int width, int height);
  void add(const Mesh& mesh);  // uses the texture's alpha, positions, UVs and culling only
  float at(int x, int y) const { return 1.0f - remaining_[static_cast<size_t>(y) * width_ + x]; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_, height_;
  std::vector<float> remaining_;  // prod(1 - alpha_i)
};

// Premultiplied RGBA float target, cleared to transparent.
class Canvas {
 public:
  Canvas(int width, int height);
  // Draws a mesh; with a mask each pixel is weighted by the mask's coverage, or by
  // 1 - coverage when inverted. The mask must have the canvas's size.
  void draw(const Mesh& mesh, const Mask* mask = nullptr, bool inverted_mask = false);
  int width() const { return width_; }
  int height() const { return height_; }
  const float* pixel(int x, int y) const { return &px_[(static_cast<size_t>(y) * width_ + x) * 4]; }
  // Averages factor x factor blocks and converts to straight (non-premultiplied) RGBA8.
  // The canvas size must be a multiple of factor.
  std::vector<uint8_t> to_straight_rgba8(int factor = 1) const;

 private:
  int width_, height_;
  std::vector<float> px_;
};

// Doubled signed area of a triangle: (b - a) x (c - a). Positive when a, b, c run
// clockwise as seen on the pixel grid (y down).
inline double signed_area(const float* a, const float* b, const float* c) {
  return (double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(b[1]) - a[1]) * (double(c[0]) - a[0]);
}

// Calls fn(x, y, w1, w2) for every pixel whose centre lies inside the triangle p0 p1 p2,
// with the barycentric weights of p1 and p2. Uses a top-left rule on edges, so
// triangles that share an edge cover each pixel on it exactly once.
template <typename Fn>
void for_each_pixel(const float* p0, const float* p1, const float* p2, int width, int height, Fn&& fn) {
  double area = signed_area(p0, p1, p2);
  if (area == 0 || !std::isfinite(area)) return;
  bool swapped = area < 0;
  const float* a = p0;
  const float* b = swapped ? p2 : p1;
  const float* c = swapped ? p1 : p2;
  area = std::fabs(area);
  double minx = std::min({a[0], b[0], c[0]}), maxx = std::max({a[0], b[0], c[0]});
  double miny = std::min({a[1], b[1], c[1]}), maxy = std::max({a[1], b[1], c[1]});
  int x0 = std::max(0, static_cast<int>(std::floor(minx - 0.5)));
  int x1 = std::min(width - 1, static_cast<int>(std::ceil(maxx - 0.5)));
  int y0 = std::max(0, static_cast<int>(std::floor(miny - 0.5)));
  int y1 = std::min(height - 1, static_cast<int>(std::ceil(maxy - 0.5)));
  if (x0 > x1 || y0 > y1) return;
  // Edge e(p) = (q - o) x (p - o); with area > 0 every edge is >= 0 inside.
  auto top_left = [](const float* o, const float* q) {
    double dx = double(q[0]) - o[0], dy = double(q[1]) - o[1];
    return dy < 0 || (dy == 0 && dx > 0);
  };
  const float* eo[3] = {b, c, a};
  const float* eq[3] = {c, a, b};
  bool inclusive[3];
  double ex[3], ey[3];
  for (int i = 0; i < 3; ++i) {
    inclusive[i] = top_left(eo[i], eq[i]);
    ex[i] = double(eq[i][0]) - eo[i][0];
    ey[i] = double(eq[i][1]) - eo[i][1];
  }
  for (int y = y0; y <= y1; ++y) {
    double py = y + 0.5;
    for (int x = x0; x <= x1; ++x) {
      double px = x + 0.5;
      double e[3];
      bool inside = true;
      for (int i = 0; i < 3 && inside; ++i) {
        e[i] = ex[i] * (py - eo[i][1]) - ey[i] * (px - eo[i][0]);
        inside = e[i] > 0 || (e[i] == 0 && inclusive[i]);
      }
      if (!inside) continue;
      // e[0] weighs a, e[1] weighs b, e[2] weighs c.
      float wb = static_cast<float>(e[1] / area), wc = static_cast<float>(e[2] / area);
      if (swapped) fn(x, y, wc, wb);
      else fn(x, y, wb, wc);
    }
  }
}

}  // namespace l2d::raster
