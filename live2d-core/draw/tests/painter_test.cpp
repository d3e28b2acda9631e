// The painter redraws only what changed, and what it keeps plus what it redraws is the
// picture a full redraw gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sample_model.hpp"

namespace l2d::draw {
namespace {

constexpr int kWidth = 480, kHeight = 720;

// Returns a copy, so a later draw into the painter's own buffer cannot alter a picture that a test
// still compares against.
std::vector<uint8_t> picture_of(const Painter& p) {
  return {p.pixels(), p.pixels() + static_cast<size_t>(p.width()) * p.height() * 4};
}

// Pixels that differ between two pictures of the same size.
long long differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Counts pixels, not bytes: one that differs in several channels adds one. The loop is bounded
  // by a alone, so b must be at least as long.
  long long n = 0;
  for (size_t i = 0; i < a.size(); i += 4) n += std::memcmp(&a[i], &b[i], 4) != 0;
  return n;
}

// Starts at byte 3, the alpha of the first pixel, and steps a pixel at a time. An alpha of 1
// already counts, so translucent pixels are included.
long long opaque_pixels(const Painter& p) {
  long long n = 0;
  for (size_t i = 3; i < static_cast<size_t>(p.width()) * p.height() * 4; i += 4) n += p.pixels()[i] > 0;
  return n;
}

TEST(Painter, FirstFrameDrawsTheWholePictureAndAStillModelNothing) {
  auto s = test::load_sample();
  if (!s) GTEST_SKIP() << "Mao is not among the samples";
  Painter painter(kWidth, kHeight);
  Rect first = painter.draw(*s->model, s->textures, s->fit, 1);
  EXPECT_EQ(first.area(), kWidth * kHeight);
  EXPECT_GT(opaque_pixels(painter), kWidth * kHeight / 20) << "the model covers a good part of the picture";
  // No parameter was touched since the first draw, so this update yields the same results and the
  // second draw must report an empty rectangle.
  s->model->update();
  EXPECT_TRUE(painter.draw(*s->model, s->textures, s->fit, 1).empty());
}

// One case of the suite: values set together before the second draw, and a bound on what that draw
// may cost. The text in what only labels failures; the test's name is built from the parameter
// ids.
struct Change {
  const char* what;
  std::vector<std::pair<const char*, float>> parameters;
  double max_share;  // of the picture the redrawn regions may cover
};

class PainterChange : public testing::TestWithParam<Change> {};

// Draws the default pose, changes the parameters and draws again with the same painter, then
// compares with a new painter that has no earlier picture to keep. Each case loads its own sample,
// so changes do not carry over.
TEST_P(PainterChange, RedrawsARegionThatMatchesAFullRedraw) {
  auto s = test::load_sample();
  if (!s) GTEST_SKIP() << "Mao is not among the samples";
  const Change& c = GetParam();
  Painter painter(kWidth, kHeight);
  painter.draw(*s->model, s->textures, s->fit, 1);
  for (const auto& [id, value] : c.parameters) {
    const int i = test::parameter(*s->model, id);
    ASSERT_GE(i, 0) << id;
    s->model->parameter_values()[i] = value;
  }
  s->model->update();
  // Has to be taken before the next draw, which repaints the same buffer.
  const std::vector<uint8_t> before = picture_of(painter);
  EXPECT_FALSE(painter.draw(*s->model, s->textures, s->fit, 1).empty()) << c.what;
  long long area = 0;
  // Adds up the separate regions: a single rectangle around two distant changes, such as an eye
  // and a hand, would also count the untouched pixels between them. A share of 0.05 allows 17280
  // of the 345600 pixels.
  for (const Rect& r : painter.regions()) area += r.area();
  EXPECT_LE(painter.regions().size(), static_cast<size_t>(Painter::kMaxRegions)) << c.what;
  EXPECT_LE(static_cast<double>(area) / (kWidth * kHeight), c.max_share) << c.what;
  EXPECT_GT(differing(before, picture_of(painter)), 0) << c.what << ": the picture changed";

  Painter fresh(kWidth, kHeight);
  fresh.draw(*s->model, s->textures, s->fit, 1);
  EXPECT_EQ(differing(picture_of(painter), picture_of(fresh)), 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Mao, PainterChange,
                         testing::Values(Change{"a closed left eye", {{"ParamEyeLOpen", 0}}, 0.05},
                                         Change{"an open mouth", {{"ParamA", 1}}, 0.05},
                                         Change{"a closed eye and a raised hand", {{"ParamEyeLOpen", 0}, {"ParamHandLA", 1}}, 0.5},
                                         Change{"a turned head", {{"ParamAngleX", 30}}, 0.6},
                                         Change{"a breath", {{"ParamBreath", 1}}, 0.8}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so the
                           // ids are joined instead of using the text with spaces. The eye and
                           // hand case becomes ParamEyeLOpenParamHandLA.
                           std::string name;
                           for (const auto& p : info.param.parameters) name += p.first;
                           return name;
                         });

// With a step, slow movement stays drawn where it was until it adds up to the step, a fast
// one (a blink) redraws only its own place meanwhile, and what comes to rest is drawn at its
// exact place: then the picture is the one a full redraw gives.
TEST(Painter, StepHoldsSlowMovementUntilItAddsUpOrStops) {
  auto s = test::load_sample();
  if (!s) GTEST_SKIP() << "Mao is not among the samples";
  const int breath = test::parameter(*s->model, "ParamBreath");
  const int eye = test::parameter(*s->model, "ParamEyeLOpen");
  ASSERT_GE(breath, 0);
  ASSERT_GE(eye, 0);
  float* values = s->model->parameter_values();
  // Sets both parameters on each call, so the arguments state the whole pose and nothing lingers
  // from the call before.
  auto draw = [&](Painter& p, float breath_value, float eye_value) {
    values[breath] = breath_value;
    values[eye] = eye_value;
    s->model->update();
    return p.draw(*s->model, s->textures, s->fit, 1);
  };
  // The reference is drawn by a new painter without a step, from the state the last update left,
  // so it has to be called after the draw it checks.
  auto full_picture = [&] {
    Painter fresh(kWidth, kHeight);
    fresh.draw(*s->model, s->textures, s->fit, 1);
    return picture_of(fresh);
  };
  Painter painter(kWidth, kHeight);
  painter.set_step(0.5f);
  draw(painter, 0, 1);
  const std::vector<uint8_t> still = picture_of(painter);

  EXPECT_TRUE(draw(painter, 0.05f, 1).empty()) << "a little breath is held";
  EXPECT_EQ(differing(still, picture_of(painter)), 0);
  // The breath creeps on from 0.05 to 0.1 while the eye goes from 1 to 0 at once. If the held
  // breath were drawn along with the blink, the area would exceed the bound below.
  const Rect blink = draw(painter, 0.1f, 0);
  EXPECT_FALSE(blink.empty());
  EXPECT_LE(static_cast<double>(blink.area()) / (kWidth * kHeight), 0.05) << "only the eye is redrawn";

  // Repeats the values of the previous call: with no movement between two draws, the held breath
  // counts as at rest and is drawn exactly.
  EXPECT_FALSE(draw(painter, 0.1f, 0).empty()) << "the breath stopped: drawn at its place";
  EXPECT_EQ(differing(picture_of(painter), full_picture()), 0);
  EXPECT_TRUE(draw(painter, 0.1f, 0).empty()) << "nothing left to draw";

  EXPECT_FALSE(draw(painter, 1, 0).empty()) << "a whole breath is more than a step";
  // The same pose once more, so that whatever was still held less than a step away settles before
  // the exact comparison.
  draw(painter, 1, 0);
  EXPECT_EQ(differing(picture_of(painter), full_picture()), 0) << "nothing is left behind";
}

TEST(Painter, MovedModelOrNewSizeRedrawsEverything) {
  auto s = test::load_sample();
  if (!s) GTEST_SKIP() << "Mao is not among the samples";
  Painter painter(kWidth, kHeight);
  painter.draw(*s->model, s->textures, s->fit, 1);
  Transform moved = s->fit;
  moved.tx += 3;
  // Only the transform differs from the draw before; the next check changes only the opacity, so
  // each input is shown to force a full redraw by itself.
  EXPECT_EQ(painter.draw(*s->model, s->textures, moved, 1).area(), kWidth * kHeight);
  EXPECT_EQ(painter.draw(*s->model, s->textures, moved, 0.5f).area(), kWidth * kHeight) << "model opacity";
  painter.resize(200, 300);
  // The transform still belongs to the larger picture. That does not matter, as only the reported
  // area is checked.
  EXPECT_EQ(painter.draw(*s->model, s->textures, moved, 0.5f).area(), 200 * 300);
}

TEST(Painter, ClearedPaintersForgetTheModel) {
  auto s = test::load_sample();
  if (!s) GTEST_SKIP() << "Mao is not among the samples";
  Painter painter(kWidth, kHeight);
  painter.draw(*s->model, s->textures, s->fit, 1);
  EXPECT_EQ(painter.clear().area(), kWidth * kHeight);
  EXPECT_EQ(opaque_pixels(painter), 0);
  // The model has not changed, so a painter that still remembered it would report an empty
  // rectangle here, as for a still model.
  EXPECT_EQ(painter.draw(*s->model, s->textures, s->fit, 1).area(), kWidth * kHeight);
  EXPECT_GT(opaque_pixels(painter), 0);
}

TEST(Painter, StraightCopyUndoesPremultiplication) {
  auto s = test::load_sample();
  if (!s) GTEST_SKIP() << "Mao is not among the samples";
  Painter painter(kWidth, kHeight);
  painter.draw(*s->model, s->textures, s->fit, 1);
  std::vector<uint8_t> rows(static_cast<size_t>(kWidth) * kHeight * 4);
  painter.copy_straight(Rect{0, 0, kWidth, kHeight}, rows.data());
  for (size_t i = 0; i < rows.size(); i += 4) {
    const unsigned a = painter.pixels()[i + 3];
    ASSERT_EQ(rows[i + 3], a);
    // For example, a straight value of 133 at alpha 96 gives (133 * 96 + 127) / 255 = 50. At alpha
    // 0 the result is 0, so the stored colour may then be at most 1.
    for (int c = 0; c < 3; ++c) {
      // Premultiplying the straight value again gives the stored one (within rounding).
      const int again = static_cast<int>((rows[i + c] * a + 127) / 255);
      ASSERT_LE(std::abs(again - painter.pixels()[i + c]), 1) << "pixel " << i / 4;
    }
  }
}

}  // namespace
}  // namespace l2d::draw
