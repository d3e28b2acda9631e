/*
 * Paints textured triangle meshes into a float canvas or a coverage mask, using premultiplied
 * alpha throughout. Canvas::draw and Mask::add both go through for_each_texel, which picks a mip
 * level for a triangle and hands its callback one sampled texel per covered pixel;
 * for_each_triangle has by then dropped bad indices and culled faces. A mask has to be filled
 * before the draw that reads it, and draws blend in call order. Canvas::to_straight_rgba8 comes
 * last and divides the alpha back out.
 */
#include "raster.hpp"

#include <cmath>

namespace l2d::raster {

Texture Texture::from_straight_rgba(int width, int height, const uint8_t* rgba) {
  Texture t;
  // An empty size gives a texture without levels, which sample() reads as transparent.
  if (width <= 0 || height <= 0) return t;
  Level base{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (size_t i = 0, n = base.rgba.size(); i < n; i += 4) {
    unsigned a = rgba[i + 3];
    // Adding 127 rounds to nearest: 102 at alpha 128 gives (13056 + 127) / 255 = 51.
    // Premultiplying before the mip chain is built keeps the colour of transparent texels out of
    // the averages.
    for (int c = 0; c < 3; ++c) base.rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * a + 127) / 255);
    base.rgba[i + 3] = static_cast<uint8_t>(a);
  }
  t.levels_.push_back(std::move(base));
  // Box-filtered mip chain down to 1x1 (odd sizes round down, edges clamp).
  while (t.levels_.back().width > 1 || t.levels_.back().height > 1) {
    // This reference dies at the push_back below, which may reallocate levels_, so the new level
    // is finished first.
    const Level& s = t.levels_.back();
    Level d{std::max(1, s.width / 2), std::max(1, s.height / 2), {}};
    d.rgba.resize(static_cast<size_t>(d.width) * d.height * 4);
    for (int y = 0; y < d.height; ++y) {
      for (int x = 0; x < d.width; ++x) {
        // The clamp matters once a side is down to 1: a 4x1 level reads its single row twice. A
        // width of 5 halves to 2, so column 4 is not read.
        int sx0 = std::min(2 * x, s.width - 1), sx1 = std::min(2 * x + 1, s.width - 1);
        int sy0 = std::min(2 * y, s.height - 1), sy1 = std::min(2 * y + 1, s.height - 1);
        for (int c = 0; c < 4; ++c) {
          unsigned sum = s.rgba[(static_cast<size_t>(sy0) * s.width + sx0) * 4 + c] +
                         s.rgba[(static_cast<size_t>(sy0) * s.width + sx1) * 4 + c] +
                         s.rgba[(static_cast<size_t>(sy1) * s.width + sx0) * 4 + c] +
                         s.rgba[(static_cast<size_t>(sy1) * s.width + sx1) * 4 + c];
          d.rgba[(static_cast<size_t>(y) * d.width + x) * 4 + c] = static_cast<uint8_t>((sum + 2) / 4);
        }
      }
    }
    t.levels_.push_back(std::move(d));
  }
  return t;
}

void Texture::sample(float u, float v, int level, float out[4]) const {
  // Non-finite coordinates have to leave here, because converting NaN to int below would be
  // undefined.
  if (levels_.empty() || !std::isfinite(u) || !std::isfinite(v)) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  const Level& l = levels_[static_cast<size_t>(std::clamp(level, 0, level_count() - 1))];
  // Texel centres lie at half units: with width 4, u = 0.5 gives 1.5, an even mix of texels 1 and
  // 2.
  float fx = u * l.width - 0.5f;
  // Flips v because row 0 is the top: with two rows, v = 1 gives -0.5, which clamps to row 0.
  float fy = (1.0f - v) * l.height - 0.5f;
  fx = std::clamp(fx, 0.0f, static_cast<float>(l.width - 1));
  fy = std::clamp(fy, 0.0f, static_cast<float>(l.height - 1));
  int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
  int x1 = std::min(x0 + 1, l.width - 1), y1 = std::min(y0 + 1, l.height - 1);
  float tx = fx - x0, ty = fy - y0;
  const uint8_t* p00 = &l.rgba[(static_cast<size_t>(y0) * l.width + x0) * 4];
  const uint8_t* p10 = &l.rgba[(static_cast<size_t>(y0) * l.width + x1) * 4];
  const uint8_t* p01 = &l.rgba[(static_cast<size_t>(y1) * l.width + x0) * 4];
  const uint8_t* p11 = &l.rgba[(static_cast<size_t>(y1) * l.width + x1) * 4];
  for (int c = 0; c < 4; ++c) {
    float top = p00[c] + (p10[c] - p00[c]) * tx;
    float bottom = p01[c] + (p11[c] - p01[c]) * tx;
    out[c] = (top + (bottom - top) * ty) * (1.0f / 255.0f);
  }
}

namespace {

// True when the triangle is a back face that the mesh asks to drop.
bool culled(const Mesh& m, const float* a, const float* b, const float* c) {
  // Zero-area triangles pass this test; for_each_pixel drops them.
  return m.cull_back_faces && signed_area(a, b, c) > 0;
}

// Mip level whose texel footprint matches one pixel for this triangle.
int mip_level(const Texture& t, const float* pa, const float* pb, const float* pc, const float* ua,
              const float* ub, const float* uc) {
  // Both areas are doubled by signed_area(), which cancels out in their ratio.
  double pixel_area = std::fabs(signed_area(pa, pb, pc));
  float ta[2] = {ua[0] * t.width(), ua[1] * t.height()};
  float tb[2] = {ub[0] * t.width(), ub[1] * t.height()};
  float tc[2] = {uc[0] * t.width(), uc[1] * t.height()};
  double texel_area = std::fabs(signed_area(ta, tb, tc));
  // Guards the division and the logarithm. An empty texture has zero size and so returns here,
  // before the clamp would get an upper bound of -1.
  if (pixel_area <= 0 || texel_area <= 0) return 0;
  // Halved because area grows with the square of the side: 16 texels per pixel give log2 = 4 and
  // level 2. Rounding down favours the sharper level, and magnified textures go negative and clamp
  // to 0.
  double lod = 0.5 * std::log2(texel_area / pixel_area);
  return std::clamp(static_cast<int>(std::floor(lod)), 0, t.level_count() - 1);
}

bool vertex_ok(const Mesh& m, uint16_t i) { return i < m.vertex_count; }

template <typename Fn>
void for_each_triangle(const Mesh& m, Fn&& fn) {
  if (!m.positions || !m.uvs || !m.indices) return;
  // Leftover indices that don't fill a triangle are ignored: 8 indices give two triangles.
  for (int t = 0; t + 2 < m.index_count; t += 3) {
    uint16_t i0 = m.indices[t], i1 = m.indices[t + 1], i2 = m.indices[t + 2];
    if (!vertex_ok(m, i0) || !vertex_ok(m, i1) || !vertex_ok(m, i2)) continue;
    const float* a = &m.positions[i0 * 2];
    const float* b = &m.positions[i1 * 2];
    const float* c = &m.positions[i2 * 2];
    if (culled(m, a, b, c)) continue;
    fn(a, b, c, &m.uvs[i0 * 2], &m.uvs[i1 * 2], &m.uvs[i2 * 2]);
  }
}

// Calls fn(x, y, texel) for every covered pixel, with the mesh's texture sampled at
// the interpolated UV (premultiplied RGBA).
template <typename Fn>
void for_each_texel(const Mesh& m, int width, int height, Fn&& fn) {
  const Texture& tex = *m.texture;
  for_each_triangle(m, [&](const float* a, const float* b, const float* c, const float* ua, const float* ub,
                           const float* uc) {
    // One level serves the whole triangle, since UVs are interpolated linearly and the
    // texel-to-pixel area ratio is constant across it.
    int level = mip_level(tex, a, b, c, ua, ub, uc);
    for_each_pixel(a, b, c, width, height, [&](int x, int y, float w1, float w2) {
      float w0 = 1 - w1 - w2;
      float s[4];
      tex.sample(ua[0] * w0 + ub[0] * w1 + uc[0] * w2, ua[1] * w0 + ub[1] * w1 + uc[1] * w2, level, s);
      fn(x, y, s);
    });
  });
}

}  // namespace

// Starting at 1 means nothing is covered yet, so at() returns 0 for an untouched pixel.
Mask::Mask(int width, int height)
    : width_(width), height_(height), remaining_(static_cast<size_t>(width) * height, 1.0f) {}

void Mask::add(const Mesh& m) {
  if (!m.texture) return;
  for_each_texel(m, width_, height_, [&](int x, int y, const float* texel) {
    // A product makes the order of meshes irrelevant: two layers of alpha 0.5 leave 0.25, a
    // coverage of 0.75.
    remaining_[static_cast<size_t>(y) * width_ + x] *= 1.0f - texel[3];
  });
}

Canvas::Canvas(int width, int height)
    : width_(width), height_(height), px_(static_cast<size_t>(width) * height * 4, 0.0f) {}

void Canvas::draw(const Mesh& m, const Mask* mask, bool inverted_mask) {
  if (!m.texture || m.opacity <= 0) return;
  // The mask is read with canvas coordinates, so one of another size cancels the draw.
  if (mask && (mask->width() != width_ || mask->height() != height_)) return;
  for_each_texel(m, width_, height_, [&](int x, int y, const float* texel) {
    float s[4] = {texel[0], texel[1], texel[2], texel[3]};
    // Tints on premultiplied colour: multiply, then screen (scaled by alpha).
    for (int i = 0; i < 3; ++i) {
      float col = s[i] * m.multiply[i];
      // Scaling the screen term by alpha keeps the colour premultiplied: 0.2 at alpha 0.5 with
      // screen 0.5 gives 0.2 + 0.25 - 0.1 = 0.35.
      s[i] = col + m.screen[i] * s[3] - col * m.screen[i];
    }
    float weight = m.opacity;
    if (mask) {
      float cover = mask->at(x, y);
      weight *= inverted_mask ? 1.0f - cover : cover;
    }
    // Alpha is weighted along with colour, so the texel stays premultiplied for the blends below.
    for (float& v : s) v *= weight;
    float* d = &px_[(static_cast<size_t>(y) * width_ + x) * 4];
    switch (m.blend) {
      case Blend::kNormal:
        for (int i = 0; i < 4; ++i) d[i] = s[i] + d[i] * (1 - s[3]);
        break;
      case Blend::kAdditive:
        // Alpha is left alone, so colour can end up greater than alpha here.
        for (int i = 0; i < 3; ++i) d[i] = std::min(1.0f, d[i] + s[i]);
        break;
      case Blend::kMultiplicative:
        // Black at weight 0.5 over 0.8 gives 0 + 0.8 * 0.5 = 0.4; the canvas alpha stays as it
        // was.
        for (int i = 0; i < 3; ++i) d[i] = s[i] * d[i] + d[i] * (1 - s[3]);
        break;
    }
  });
}

std::vector<uint8_t> Canvas::to_straight_rgba8(int factor) const {
  factor = std::max(1, factor);
  int w = width_ / factor, h = height_ / factor;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  float norm = 1.0f / static_cast<float>(factor * factor);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < factor; ++sy) {
        for (int sx = 0; sx < factor; ++sx) {
          const float* p = pixel(x * factor + sx, y * factor + sy);
          for (int i = 0; i < 4; ++i) sum[i] += p[i];
        }
      }
      uint8_t* o = &out[(static_cast<size_t>(y) * w + x) * 4];
      float alpha = std::clamp(sum[3] * norm, 0.0f, 1.0f);
      for (int i = 0; i < 3; ++i) {
        // Averaging happens before the division, so empty pixels don't darken the colour: two red
        // pixels at alpha 0.5 and two empty ones average to 0.25 in both red and alpha, giving
        // straight red 255 and alpha 64. The clamp catches additive colour above alpha.
        float straight = alpha > 0 ? std::clamp(sum[i] * norm / alpha, 0.0f, 1.0f) : 0.0f;
        o[i] = static_cast<uint8_t>(std::lround(straight * 255.0f));
      }
      o[3] = static_cast<uint8_t>(std::lround(alpha * 255.0f));
    }
  }
  return out;
}

}  // namespace l2d::raster
