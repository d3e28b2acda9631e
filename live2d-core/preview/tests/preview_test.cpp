// render_model_preview: refused inputs, and a sample model drawn end to end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "l2d/preview.hpp"
#include "l2d/png_io.hpp"

namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary folder with an empty "model" folder inside, removed again
// afterwards.
class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parameterised test names contain a slash, so the folder may be nested; create_directories
    // makes the parents too.
    dir_ = fs::temp_directory_path() /
           ("l2d-preview-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same seed and test name may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "model");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path is returned. The parent folder must exist.
    std::ofstream(p) << text;
    return p;
  }
  fs::path dir_;
};

struct BadInput {
  const char* name;
  const char* model3;  // null: the file does not exist
  int width, height;
  const char* message;  // a part of the expected error text
};

class PreviewRefuses : public PreviewTest, public ::testing::WithParamInterface<BadInput> {};

// Checks that a refusal returns false, explains itself and leaves no picture behind.
TEST_P(PreviewRefuses, WithAClearError) {
  const BadInput& c = GetParam();
  fs::path model = c.model3 ? write("model/m.model3.json", c.model3) : dir_ / "model/missing.model3.json";
  fs::path out = dir_ / "out.png";
  std::string error;
  EXPECT_FALSE(l2d::render_model_preview(model, out, c.width, c.height, &error));
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(out));
}

// The size cases use "{}", which names no moc3 either, so they also require the size to be
// reported first. The names become test names and must be unique, made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Preview, PreviewRefuses,
    ::testing::Values(
        BadInput{"missing_file", nullptr, 100, 100, "cannot read"},
        BadInput{"zero_size", "{}", 0, 100, "picture size"},
        BadInput{"huge_size", "{}", 100, 100000, "picture size"},
        BadInput{"not_json", "not json at all", 100, 100, "not a model3.json"},
        BadInput{"no_moc", R"({"FileReferences": {"Textures": []}})", 100, 100, "no moc3"},
        BadInput{"moc_outside_folder", R"({"FileReferences": {"Moc": "../../etc/passwd"}})", 100, 100,
                 "outside the model folder"},
        BadInput{"absolute_moc", R"({"FileReferences": {"Moc": "/etc/passwd"}})", 100, 100,
                 "outside the model folder"},
        BadInput{"moc_not_string", R"({"FileReferences": {"Moc": 3}})", 100, 100, "non-string"},
        BadInput{"moc_missing", R"({"FileReferences": {"Moc": "m.moc3"}})", 100, 100, "cannot read"}),
    [](const auto& info) { return std::string(info.param.name); });

// The moc3 exists here, so the refusal has to come from its contents, and the error must name the
// file.
TEST_F(PreviewTest, RefusesADamagedMoc) {
  write("model/m.moc3", "MOC3 but nothing after it");
  fs::path model = write("model/m.model3.json", R"({"FileReferences": {"Moc": "m.moc3"}})");
  std::string error;
  EXPECT_FALSE(l2d::render_model_preview(model, dir_ / "out.png", 64, 64, &error));
  EXPECT_NE(error.find("m.moc3"), std::string::npos) << error;
}

TEST_F(PreviewTest, DrawsASampleModelOnATransparentBackground) {
  fs::path model = fs::path(L2D_SAMPLES_DIR) / "Hiyori" / "Hiyori.model3.json";
  // The samples are optional: without them the test is skipped rather than failed.
  if (!fs::exists(model)) GTEST_SKIP() << "no Live2D samples at " << L2D_SAMPLES_DIR;
  fs::path out = dir_ / "hiyori.png";
  std::string error;
  ASSERT_TRUE(l2d::render_model_preview(model, out, 90, 160, &error)) << error;
  l2d::png::Image image;
  ASSERT_TRUE(l2d::png::read_rgba(out, &image, &error)) << error;
  // These sizes are asserted because the lambda below indexes with a fixed row width of 90.
  ASSERT_EQ(image.width, 90);
  ASSERT_EQ(image.height, 160);
  auto alpha = [&](int x, int y) { return image.rgba[(static_cast<size_t>(y) * 90 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(89, 159), 0);
  int opaque = 0;
  for (int y = 0; y < 160; ++y) {
    // Adds 1 for each pixel with alpha above 200; the check below needs more than 14400 / 20 = 720
    // of them.
    for (int x = 0; x < 90; ++x) opaque += alpha(x, y) > 200;
  }
  // The figure fills a good part of the picture, fitted inside its margins.
  EXPECT_GT(opaque, 90 * 160 / 20);
  // Column 0 must be clear from top to bottom, which would catch a figure touching the left edge.
  for (int y = 0; y < 160; ++y) EXPECT_EQ(alpha(0, y), 0) << "left margin row " << y;
}

}  // namespace
