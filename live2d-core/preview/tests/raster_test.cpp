// Blend, mask, culling, tint and coverage rules of the rasterizer on tiny inputs.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "raster.hpp"

namespace l2d::raster {
namespace {

constexpr int kSize = 8;

Texture solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> px = {r, g, b, a};
  return Texture::from_straight_rgba(1, 1, px.data());
}

// A quad over the pixel rectangle [x0,x1) x [y0,y1) made of two front-facing
// triangles (counter-clockwise in model space, y up), UVs spanning the texture.
struct Quad {
  std::array<float, 8> pos;
  std::array<float, 8> uv = {0, 1, 0, 0, 1, 0, 1, 1};  // top-left, bottom-left, bottom-right, top-right
  std::array<uint16_t, 6> idx = {0, 1, 2, 0, 2, 3};
  Quad(float x0, float y0, float x1, float y1) : pos{x0, y0, x0, y1, x1, y1, x1, y0} {}
  Mesh mesh(const Texture& t, float opacity = 1, Blend blend = Blend::kNormal) const {
    Mesh m;
    m.positions = pos.data();
    m.uvs = uv.data();
    m.vertex_count = 4;
    m.indices = idx.data();
    m.index_count = 6;
    m.texture = &t;
    m.opacity = opacity;
    m.blend = blend;
    return m;
  }
};

const Quad kFull(0, 0, kSize, kSize);
const Quad kLeftHalf(0, 0, kSize / 2, kSize);

void expect_pixel(const Canvas& c, int x, int y, std::array<float, 4> want, float tol = 2.5f / 255) {
  const float* p = c.pixel(x, y);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[i], want[i], tol) << "channel " << i << " at " << x << "," << y;
}

struct BlendCase {
  const char* name;
  std::array<uint8_t, 4> base;  // straight RGBA drawn first (normal blend), or none when alpha 0
  std::array<uint8_t, 4> top;
  float opacity;
  Blend blend;
  std::array<float, 4> want;  // premultiplied result
};

class BlendRules : public ::testing::TestWithParam<BlendCase> {};

TEST_P(BlendRules, CombineWithPremultipliedAlpha) {
  const BlendCase& c = GetParam();
  Canvas canvas(kSize, kSize);
  Texture base = solid(c.base[0], c.base[1], c.base[2], c.base[3]);
  Texture top = solid(c.top[0], c.top[1], c.top[2], c.top[3]);
  if (c.base[3] > 0) canvas.draw(kFull.mesh(base));
  canvas.draw(kFull.mesh(top, c.opacity, c.blend));
  expect_pixel(canvas, 3, 3, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rasterizer, BlendRules,
    ::testing::Values(
        BlendCase{"normal_opaque", {0, 0, 0, 0}, {255, 0, 0, 255}, 1, Blend::kNormal, {1, 0, 0, 1}},
        BlendCase{"normal_half_opacity", {0, 0, 0, 0}, {255, 0, 0, 255}, 0.5f, Blend::kNormal, {0.5f, 0, 0, 0.5f}},
        BlendCase{"normal_half_alpha_texel", {0, 0, 0, 0}, {0, 255, 0, 128}, 1, Blend::kNormal,
                  {0, 128 / 255.f, 0, 128 / 255.f}},
        BlendCase{"normal_over_blue", {0, 0, 255, 255}, {255, 0, 0, 255}, 0.5f, Blend::kNormal,
                  {0.5f, 0, 0.5f, 1}},
        BlendCase{"additive_adds_colour_keeps_alpha", {51, 51, 51, 255}, {128, 0, 0, 255}, 1, Blend::kAdditive,
                  {0.2f + 128 / 255.f, 0.2f, 0.2f, 1}},
        BlendCase{"additive_on_transparent_stays_transparent", {0, 0, 0, 0}, {255, 255, 255, 255}, 1,
                  Blend::kAdditive, {1, 1, 1, 0}},
        BlendCase{"multiplicative_darkens_keeps_alpha", {204, 153, 102, 255}, {128, 128, 128, 255}, 1,
                  Blend::kMultiplicative, {0.8f * 128 / 255, 0.6f * 128 / 255, 0.4f * 128 / 255, 1}},
        BlendCase{"multiplicative_half_opacity", {204, 204, 204, 255}, {0, 0, 0, 255}, 0.5f,
                  Blend::kMultiplicative, {0.4f, 0.4f, 0.4f, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rasterizer, MultiplyThenScreenOnPremultipliedColour) {
  Canvas canvas(kSize, kSize);
  Texture grey = solid(102, 102, 102, 128);  // 0.4 grey at half alpha
  Mesh m = kFull.mesh(grey);
  m.multiply[0] = 0.5f;
  m.screen[2] = 0.5f;
  canvas.draw(m);
  const float a = 128 / 255.f, g = 0.4f * a;
  // red: 0.4 * 0.5; blue: c + s * a - c * s
  expect_pixel(canvas, 1, 1, {g * 0.5f, g, g + 0.5f * a - g * 0.5f, a});
}

TEST(Rasterizer, MaskLimitsDrawingAndInvertedMaskTheRest) {
  Texture white = solid(255, 255, 255, 255), red = solid(255, 0, 0, 255);
  Mask mask(kSize, kSize);
  mask.add(kLeftHalf.mesh(white));
  Canvas normal(kSize, kSize), inverted(kSize, kSize);
  normal.draw(kFull.mesh(red), &mask, false);
  inverted.draw(kFull.mesh(red), &mask, true);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      bool left = x < kSize / 2;
      expect_pixel(normal, x, y, left ? std::array<float, 4>{1, 0, 0, 1} : std::array<float, 4>{0, 0, 0, 0});
      expect_pixel(inverted, x, y, left ? std::array<float, 4>{0, 0, 0, 0} : std::array<float, 4>{1, 0, 0, 1});
    }
  }
}

TEST(Rasterizer, MaskCoverageUsesTextureAlphaAndCombinesMasks) {
  Texture half = solid(0, 0, 0, 128), red = solid(255, 0, 0, 255);
  Mask one(kSize, kSize), two(kSize, kSize);
  one.add(kFull.mesh(half, 0.0f));  // the drawable's opacity plays no part in a mask
  two.add(kFull.mesh(half));
  two.add(kFull.mesh(half));
  const float a = 128 / 255.f;
  EXPECT_NEAR(one.at(2, 2), a, 1e-5);
  EXPECT_NEAR(two.at(2, 2), 1 - (1 - a) * (1 - a), 1e-5);
  Canvas canvas(kSize, kSize);
  canvas.draw(kFull.mesh(red), &one, true);
  expect_pixel(canvas, 2, 2, {1 - a, 0, 0, 1 - a});
}

TEST(Rasterizer, CullingDropsOnlyBackFaces) {
  Texture red = solid(255, 0, 0, 255);
  // Front face (counter-clockwise in model space) covers the left-bottom half,
  // the back face the right-top half of the square.
  std::array<float, 8> pos = {0, 0, 0, kSize, kSize, kSize, kSize, 0};
  std::array<float, 8> uv = {0, 1, 0, 0, 1, 0, 1, 1};
  std::array<uint16_t, 6> idx = {0, 1, 2, 0, 3, 2};
  Mesh m{pos.data(), uv.data(), 4, idx.data(), 6, &red};
  Canvas both(kSize, kSize), culled(kSize, kSize);
  both.draw(m);
  m.cull_back_faces = true;
  culled.draw(m);
  expect_pixel(both, 6, 1, {1, 0, 0, 1});
  expect_pixel(culled, 1, 6, {1, 0, 0, 1});
  expect_pixel(culled, 6, 1, {0, 0, 0, 0});
}

TEST(Rasterizer, SharedEdgesAreCoveredOnce) {
  Texture red = solid(255, 0, 0, 255);
  Canvas canvas(kSize, kSize);
  // A fan of four triangles around the centre, at half opacity: any pixel drawn
  // twice would come out darker than 0.5.
  std::array<float, 10> pos = {4, 4, 0, 0, 0, 8, 8, 8, 8, 0};
  std::array<float, 10> uv = {};
  std::array<uint16_t, 12> idx = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 1};
  canvas.draw(Mesh{pos.data(), uv.data(), 5, idx.data(), 12, &red, 0.5f});
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) expect_pixel(canvas, x, y, {0.5f, 0, 0, 0.5f}, 1e-5f);
  }
}

TEST(Rasterizer, TextureVRunsUpFromTheBottomRow) {
  std::vector<uint8_t> px = {255, 0, 0, 255,   // top row: red
                             0, 0, 255, 255};  // bottom row: blue
  Texture t = Texture::from_straight_rgba(1, 2, px.data());
  Canvas canvas(kSize, kSize);
  canvas.draw(kFull.mesh(t));  // v = 1 at the top of the quad
  expect_pixel(canvas, 3, 0, {1, 0, 0, 1});
  expect_pixel(canvas, 3, kSize - 1, {0, 0, 1, 1});
}

TEST(Rasterizer, IgnoresIndicesOutOfRangeAndEmptyTriangles) {
  Texture red = solid(255, 0, 0, 255);
  std::array<float, 6> pos = {0, 0, 0, 8, 8, 8};
  std::array<float, 6> uv = {};
  std::array<uint16_t, 9> idx = {0, 1, 7, 0, 0, 0, 0, 1, 2};
  Canvas canvas(kSize, kSize);
  canvas.draw(Mesh{pos.data(), uv.data(), 3, idx.data(), 8, &red});  // last triangle incomplete
  expect_pixel(canvas, 1, 6, {0, 0, 0, 0});
  canvas.draw(Mesh{pos.data(), uv.data(), 3, idx.data(), 9, &red});
  expect_pixel(canvas, 1, 6, {1, 0, 0, 1});
}

TEST(Rasterizer, DownsamplesAndUnpremultiplies) {
  Texture red = solid(255, 0, 0, 255);
  Canvas canvas(4, 4);
  canvas.draw(Quad(0, 0, 1, 4).mesh(red, 0.5f));  // one column of four at half opacity
  std::vector<uint8_t> out = canvas.to_straight_rgba8(2);
  ASSERT_EQ(out.size(), 2u * 2 * 4);
  // Top-left output pixel averages 2 covered half-opacity pixels and 2 empty ones.
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[3], 64);
  EXPECT_EQ(out[4 + 3], 0);
}

}  // namespace
}  // namespace l2d::raster
