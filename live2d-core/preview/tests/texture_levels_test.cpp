// Halved copies of a model's textures: the filter, the copies and their list, and refused models.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "l2d/png_io.hpp"
#include "l2d/texture_levels.hpp"

namespace fs = std::filesystem;

namespace {

// Appends the same four bytes width * height times, so rgba holds tightly packed RGBA texels.
l2d::png::Image filled(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  l2d::png::Image image{width, height, {}};
  for (int i = 0; i < width * height; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, a});
  return image;
}

TEST(HalveTexture, WeighsEachTexelByItsAlphaAndRoundsOddSidesDown) {
  // Two opaque red texels and two transparent (green, never seen) ones: the mean is half-covered red.
  l2d::png::Image image{2, 2, {255, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255}};
  // Colour is weighted by alpha: red is (255*255 + 255*255) / 510 = 255 and green gets no weight.
  // A plain mean would give about 128 for both. Alpha itself is a plain mean, 510 / 4 = 127.5,
  // expected as 128.
  l2d::png::Image half = l2d::halve_texture(image);
  ASSERT_EQ(half.width, 1);
  EXPECT_EQ(std::vector<uint8_t>(half.rgba.begin(), half.rgba.end()), (std::vector<uint8_t>{255, 0, 0, 128}));

  // 5 x 3 becomes 2 x 1, as integer halving drops the odd column and row. With alpha 0 everywhere
  // the weights sum to zero, so the red of 10 must not survive.
  const l2d::png::Image odd = l2d::halve_texture(filled(5, 3, 10, 20, 30, 0));
  EXPECT_EQ(odd.width, 2);
  EXPECT_EQ(odd.height, 1);
  EXPECT_EQ(odd.rgba[3], 0);
  EXPECT_EQ(odd.rgba[0], 0);  // nothing visible: no colour either
}

// Gives each test a temporary folder named after it, so the tests of this suite cannot see each
// other's files.
class TextureLevelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("l2d-levels-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // An aborted run may have left its files behind, and an old copy or list could then satisfy a
    // check.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tex");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The texture list is spliced in as raw JSON, so a caller can pass a value of the wrong type.
  // The temporary stream closes at the end of its statement, before the path is returned.
  fs::path model(const std::string& textures_json) {
    const fs::path p = dir_ / "m.model3.json";
    std::ofstream(p) << R"({"Version":3,"FileReferences":{"Moc":"m.moc3","Textures":)" << textures_json << "}}";
    return p;
  }
  fs::path dir_;
};

TEST_F(TextureLevelsTest, WritesCopiesWhileBothSidesStayLongEnoughAndListsThem) {
  std::string error;
  ASSERT_TRUE(l2d::png::write_rgba(dir_ / "tex/a.png", filled(1100, 600, 200, 100, 50, 255), &error)) << error;
  ASSERT_TRUE(l2d::png::write_rgba(dir_ / "tex/b.png", filled(300, 300, 1, 2, 3, 255), &error)) << error;
  ASSERT_TRUE(l2d::write_texture_levels(model(R"(["tex/a.png","tex/b.png"])"), &error)) << error;

  l2d::png::Image copy;
  ASSERT_TRUE(l2d::png::read_rgba(dir_ / "tex/a.1.png", &copy, &error)) << error;
  EXPECT_EQ(copy.width, 550);
  EXPECT_EQ(copy.height, 300);
  EXPECT_EQ(std::vector<uint8_t>(copy.rgba.begin(), copy.rgba.begin() + 4), (std::vector<uint8_t>{200, 100, 50, 255}));
  EXPECT_FALSE(fs::exists(dir_ / "tex/a.2.png"));  // 150 texels high would be too small
  EXPECT_FALSE(fs::exists(dir_ / "tex/b.1.png"));

  std::ifstream in(dir_ / "m.texture-levels.json");
  const nlohmann::json list = nlohmann::json::parse(in);
  // Comparing parsed JSON ignores spacing and key order. A texture without copies still has its
  // entry, in the model's order.
  EXPECT_EQ(list, nlohmann::json::parse(R"({"textures":[
    {"width":1100,"height":600,"halved":["tex/a.1.png"]},
    {"width":300,"height":300,"halved":[]}]})"));

  // A second run keeps what is up to date.
  const auto made = fs::last_write_time(dir_ / "tex/a.1.png");
  // Passes the path directly, because model() would rewrite the model file and change its time.
  ASSERT_TRUE(l2d::write_texture_levels(dir_ / "m.model3.json", &error)) << error;
  EXPECT_EQ(fs::last_write_time(dir_ / "tex/a.1.png"), made);
}

TEST_F(TextureLevelsTest, RefusesModelsWhoseTexturesItCannotUse) {
  struct Case {
    const char* name;
    const char* textures;
    const char* message;
  } cases[] = {
      {"a texture outside the model's folder", R"(["../x.png"])", "outside the model's folder"},
      {"a missing texture", R"(["tex/none.png"])", "none.png"},
      {"a texture that is not a name", "[3]", "not a file name"},
      {"no list of textures", "{}", "names no textures"},
  };
  for (const Case& c : cases) {
    std::string error;
    // Each case overwrites the same model file in the same folder, so a list left by one case
    // would also fail the following ones.
    EXPECT_FALSE(l2d::write_texture_levels(model(c.textures), &error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    EXPECT_FALSE(fs::exists(dir_ / "m.texture-levels.json")) << c.name;
  }
}

}  // namespace
