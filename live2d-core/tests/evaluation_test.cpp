// Evaluation behaviour the golden figures do not pin down: repeating
// parameters, non-finite inputs, and a model outliving its moc.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "l2d/core.hpp"
#include "test_support.hpp"

namespace l2d::test {
namespace {

// Entries are 4 bytes wide and the table starts at 0x40, so this one lies at byte 64 + 4 * 54 =
// 280.
constexpr int kParameterRepeatSection = 54;  // section table position of the repeat flags

// The local moc is destroyed on return, so every test using this helper runs on a model that has
// outlived its moc. A failed load gives null, which callers must assert against before using the
// model.
std::unique_ptr<Model> load_model(std::vector<uint8_t>& bytes) {
  auto moc = Moc::load(bytes.data(), bytes.size(), nullptr);
  return moc ? Model::create(*moc) : nullptr;
}

TEST(Evaluation, RepeatingParameterWrapsIntoItsRange) {
  auto bytes = sample_moc("Hiyori");
  if (!bytes) GTEST_SKIP() << "sample Hiyori missing";
  // Mark the first parameter as repeating.
  uint32_t off;
  // The entry holds an offset from the start of the file. It is copied out with memcpy because a
  // byte buffer cannot simply be read as a uint32_t.
  std::memcpy(&off, bytes->data() + 0x40 + 4 * kParameterRepeatSection, 4);
  const uint32_t one = 1;
  // A flag takes 4 bytes in the file although the accessor exposes it as a uint8_t. Just the first
  // one is written, so parameter 1 stays non-repeating and serves as the clamping case.
  std::memcpy(bytes->data() + off, &one, 4);
  auto model = load_model(*bytes);
  ASSERT_NE(model, nullptr);
  ASSERT_TRUE(model->parameter_repeats()[0]);
  ASSERT_FALSE(model->parameter_repeats()[1]);
  const float lo = model->parameter_minimum_values()[0], hi = model->parameter_maximum_values()[0];
  // A quarter of the range past the maximum should come out a quarter above the minimum: with a
  // range of -30 to 30, 45 wraps to -15.
  model->parameter_values()[0] = hi + 0.25f * (hi - lo);
  model->parameter_values()[1] = model->parameter_maximum_values()[1] + 100.0f;
  model->update();
  // Wrapping involves float arithmetic and needs a tolerance, while clamping yields the limit
  // itself and can be compared exactly.
  EXPECT_NEAR(model->parameter_values()[0], lo + 0.25f * (hi - lo), 1e-4);
  EXPECT_EQ(model->parameter_values()[1], model->parameter_maximum_values()[1]);  // clamped
}

TEST(Evaluation, NonFiniteInputsStayContained) {
  auto bytes = sample_moc("Haru");
  if (!bytes) GTEST_SKIP() << "sample Haru missing";
  auto model = load_model(*bytes);
  ASSERT_NE(model, nullptr);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  model->parameter_values()[0] = nan;
  model->parameter_values()[1] = inf;
  model->parameter_values()[2] = -inf;
  model->update();
  // NaN has no nearest limit, so it falls back to the default, whereas each infinity clamps to the
  // limit on its own side.
  EXPECT_EQ(model->parameter_values()[0], model->parameter_default_values()[0]);
  EXPECT_EQ(model->parameter_values()[1], model->parameter_maximum_values()[1]);
  EXPECT_EQ(model->parameter_values()[2], model->parameter_minimum_values()[2]);
  // One NaN that slipped through would spread into the vertices it influences, so both coordinates
  // of every vertex are checked.
  for (int32_t i = 0; i < model->drawable_count(); ++i)
    for (int32_t v = 0; v < 2 * model->drawable_vertex_counts()[i]; ++v)
      ASSERT_TRUE(std::isfinite(model->drawable_vertex_positions()[i][v]));
}

// Vertex positions of every drawable after one update with parameter p at v.
std::vector<float> positions_at(Model& model, int32_t p, float v) {
  // Only p is written; the other parameters keep their earlier values, so two calls on one model
  // differ in p alone.
  model.parameter_values()[p] = v;
  model.update();
  std::vector<float> out;
  for (int32_t i = 0; i < model.drawable_count(); ++i)
    out.insert(out.end(), model.drawable_vertex_positions()[i],
               model.drawable_vertex_positions()[i] + 2 * model.drawable_vertex_counts()[i]);
  // Returned as a copy because the next update reuses the model's position buffers.
  return out;
}

// A value within a thousandth of a key evaluates exactly as the key itself;
// one a little further away interpolates.
TEST(Evaluation, ValuesNextToAKeyEvaluateAsTheKey) {
  auto bytes = sample_moc("Hiyori");
  if (!bytes) GTEST_SKIP() << "sample Hiyori missing";
  auto model = load_model(*bytes);
  ASSERT_NE(model, nullptr);
  ASSERT_STREQ(model->parameter_ids()[0], "ParamAngleX");  // keys -30, 0, 30
  // The cases sit on both sides of the 0.001 limit: 0.0009 must match key 0 exactly, while 0.002
  // must not. Near key 30, 29.9991 is 0.0009 away and matches, but 29.99 is 0.01 away and
  // interpolates.
  struct Case {
    float value, key;
    bool same;
  } cases[] = {
      {0.0009f, 0.0f, true},  {-0.0009f, 0.0f, true},  {29.9991f, 30.0f, true}, {-29.9991f, -30.0f, true},
      {0.002f, 0.0f, false},  {-0.002f, 0.0f, false},  {29.99f, 30.0f, false},
  };
  for (const Case& c : cases) {
    const auto at_key = positions_at(*model, 0, c.key);
    const auto near = positions_at(*model, 0, c.value);
    EXPECT_EQ(at_key == near, c.same) << "value " << c.value << " next to key " << c.key;
  }
}

TEST(Evaluation, ArraysKeepTheirAddressesAcrossUpdates) {
  auto bytes = sample_moc("Mao");
  if (!bytes) GTEST_SKIP() << "sample Mao missing";
  auto model = load_model(*bytes);
  ASSERT_NE(model, nullptr);
  // Both levels are captured, the array of pointers and the first drawable's buffer, since either
  // could move without the other.
  const float* const* positions = model->drawable_vertex_positions();
  const float* first = positions[0];
  const int32_t* orders = model->drawable_render_orders();
  for (int frame = 0; frame < 5; ++frame) {
    // Every parameter moves on each frame, from its minimum up to 0.4 above it, so the updates
    // have new input to evaluate.
    for (int32_t i = 0; i < model->parameter_count(); ++i)
      model->parameter_values()[i] = model->parameter_minimum_values()[i] + 0.1f * static_cast<float>(frame);
    model->update();
  }
  // These compare addresses, not contents: a caller may fetch the pointers once and keep them
  // across updates.
  EXPECT_EQ(model->drawable_vertex_positions(), positions);
  EXPECT_EQ(model->drawable_vertex_positions()[0], first);
  EXPECT_EQ(model->drawable_render_orders(), orders);
}

}  // namespace
}  // namespace l2d::test
