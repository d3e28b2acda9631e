// Dynamic flags over scripted sequences of calls (read, update, reset, set),
// the way a display layer drives a model frame by frame: each file holds the
// reference flags of every drawable after every step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "l2d/core.hpp"
#include "test_support.hpp"

namespace l2d::test {
namespace {

using json = nlohmann::json;

class FlagSequence : public ::testing::TestWithParam<std::string> {};

TEST_P(FlagSequence, MatchesEveryStep) {
  const std::string name = GetParam();
  auto text = read_gzip(golden_dir() + "/flags/" + name + ".flags.json.gz");
  auto bytes = sample_moc(name);
  if (!text || !bytes) GTEST_SKIP() << "flag sequence or sample model missing for " << name;
  const json doc = json::parse(*text);
  auto moc = Moc::load(bytes->data(), bytes->size(), nullptr);
  ASSERT_NE(moc, nullptr);
  auto model = Model::create(*moc);
  const auto& steps = doc["steps"];
  ASSERT_FALSE(steps.empty());
  for (size_t i = 0; i < steps.size(); ++i) {
    const json& step = steps[i];
    const std::string op = step["op"];
    if (op == "update") {
      model->update();
    } else if (op == "reset") {
      model->reset_dynamic_flags();
    } else if (op == "set") {
      for (int32_t p = 0; p < model->parameter_count(); ++p) model->parameter_values()[p] = step["values"][p];
      for (int32_t p = 0; p < model->part_count(); ++p) model->part_opacities()[p] = step["parts"][p];
    } else {
      ASSERT_EQ(op, "read") << "step " << i;
    }
    const json& want = step["flags"];
    ASSERT_EQ(want.size(), static_cast<size_t>(model->drawable_count()));
    int bad = 0;
    std::string first;
    for (int32_t d = 0; d < model->drawable_count(); ++d) {
      const int got = model->dynamic_flags()[d], expected = want[d];
      if (got != expected && bad++ == 0)
        first = std::string(model->drawable_ids()[d]) + ": " + std::to_string(got) + " != " + std::to_string(expected);
    }
    EXPECT_EQ(bad, 0) << name << " step " << i << " (" << op << "): " << bad << " drawables differ, first " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, FlagSequence, ::testing::Values("Mao", "Hiyori", "Haru", "Rice", "Natori"),
                         [](const auto& info) { return info.param; });

// A display layer keeps drawing from one update's flags until its next one:
// several resets in a row, or a reset with no update after it, change nothing.
TEST(DynamicFlags, ResetWaitsForTheNextUpdate) {
  auto bytes = sample_moc("Hiyori");
  if (!bytes) GTEST_SKIP() << "sample Hiyori missing";
  auto moc = Moc::load(bytes->data(), bytes->size(), nullptr);
  ASSERT_NE(moc, nullptr);
  auto model = Model::create(*moc);
  const int32_t n = model->drawable_count();
  const uint8_t* flags = model->dynamic_flags();
  for (int32_t d = 0; d < n; ++d) ASSERT_EQ(flags[d] & ~kIsVisible, 0x7e) << "new model, drawable " << d;
  model->reset_dynamic_flags();
  model->reset_dynamic_flags();
  for (int32_t d = 0; d < n; ++d) ASSERT_EQ(flags[d] & ~kIsVisible, 0x7e) << "after resets, drawable " << d;
  model->update();
  for (int32_t d = 0; d < n; ++d) {
    // Nothing moved since creation: only the positions bit of drawables shown.
    if (flags[d] & kIsVisible) EXPECT_EQ(flags[d], kIsVisible | kVertexPositionsDidChange) << "drawable " << d;
  }
}

}  // namespace
}  // namespace l2d::test
