// The shell's replica of the page's model: it takes the packaged model from the program's own
// files (or as base64), draws exactly what a painter given the same parameter values draws, and
// refuses what does not fit without drawing anything.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "l2d/core.hpp"
#include "l2d/draw.hpp"
#include "l2d/png_io.hpp"
#include "nuvolet/assets.hpp"
#include "nuvolet/stage_replica.hpp"

namespace nuvolet {
namespace {

using json = nlohmann::json;
using Change = StageReplica::Change;

constexpr const char* kMoc = "/live2d/mao_pro_zh/runtime/mao_pro.moc3";
constexpr const char* kTexture = "/live2d/mao_pro_zh/runtime/mao_pro.4096/texture_00.2.png";  // 512 x 512

std::optional<std::string> program_file(std::string_view path) {
  const AssetEntry* entry = find_asset_entry(builtin_assets(), path);
  return entry ? decompress_entry(*entry) : std::nullopt;
}

json model_message() {
  return {{"type", "model"}, {"moc", {{"file", kMoc}}}, {"textures", json::array({{{"source", {{"file", kTexture}}}, {"halvings", 0}}})}};
}

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// A reference: the same moc and texture drawn by a painter of its own, as the page's would.
struct Reference {
  std::unique_ptr<l2d::Moc> moc;
  std::unique_ptr<l2d::Model> model;
  std::vector<l2d::draw::Texture> textures;
  l2d::draw::Painter painter{240, 360};
  l2d::draw::Transform fit;

  Reference() {
    const std::string bytes = *program_file(kMoc);
    moc = l2d::Moc::load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    model = l2d::Model::create(*moc);
    const std::string png = *program_file(kTexture);
    l2d::png::Image image;
    EXPECT_TRUE(l2d::png::decode_rgba(reinterpret_cast<const uint8_t*>(png.data()), png.size(), &image, nullptr));
    textures.push_back(l2d::draw::Texture::from_straight_rgba(image.width, image.height, image.rgba.data()));
    const l2d::CanvasInfo& c = model->canvas();
    const float scale = std::min(240 / c.width, 360 / c.height);
    fit = {c.pixels_per_unit * scale, 0, 0, -c.pixels_per_unit * scale, c.origin_x * scale, c.origin_y * scale};
  }

  // A frame as the page sends it for the model's current values (a 240 x 360 picture at 1x).
  json frame(float step = 0) const {
    json f = json::array({0, 0, 240, 360, 1, fit.a, fit.b, fit.c, fit.d, fit.tx, fit.ty, 1, step});
    f.push_back(model->parameter_count());
    for (int i = 0; i < model->parameter_count(); ++i) f.push_back(model->parameter_values()[i]);
    f.push_back(model->part_count());
    for (int i = 0; i < model->part_count(); ++i) f.push_back(model->part_opacities()[i]);
    return f;
  }

  void set(const char* id, float value) {
    for (int i = 0; i < model->parameter_count(); ++i) {
      if (std::strcmp(model->parameter_ids()[i], id) == 0) model->parameter_values()[i] = value;
    }
  }

  const uint8_t* draw() {
    model->update();
    painter.draw(*model, textures, fit, 1);
    return painter.pixels();
  }
};

class StageReplicaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!program_file(kMoc) || !program_file(kTexture)) GTEST_SKIP() << "built without the Live2D sample folder";
  }
  static bool same_picture(const StageReplica& r, const uint8_t* expected) {
    return r.width() == 240 && r.height() == 360 && std::memcmp(r.pixels(), expected, 240 * 360 * 4) == 0;
  }
  static int covered(const StageReplica& r) {
    int n = 0;
    for (int i = 0; i < r.width() * r.height(); ++i) n += r.pixels()[i * 4 + 3] > 0;
    return n;
  }
};

TEST_F(StageReplicaTest, DrawsWhatAPainterGivenTheSameValuesDraws) {
  StageReplica replica(program_file);
  Reference page;
  ASSERT_EQ(replica.handle(model_message()), Change::none) << replica.error();
  EXPECT_TRUE(replica.error().empty());
  ASSERT_TRUE(replica.has_model());

  // The first frame draws the whole picture: the character covers a good part of it.
  page.model->update();
  ASSERT_EQ(replica.handle(page.frame()), Change::all) << replica.error();
  EXPECT_TRUE(same_picture(replica, page.draw()));
  EXPECT_GT(covered(replica), 240 * 360 / 8);

  // Turned head, closed eye, a hidden part: the values arrive in the right places.
  page.set("ParamAngleX", 25);
  page.set("ParamEyeLOpen", 0);
  page.model->part_opacities()[0] = 0.3f;
  page.model->update();
  ASSERT_EQ(replica.handle(page.frame()), Change::regions) << replica.error();
  EXPECT_TRUE(same_picture(replica, page.draw()));
  EXPECT_FALSE(replica.regions().empty());

  // The same values again change nothing.
  EXPECT_EQ(replica.handle(page.frame()), Change::none);
  EXPECT_TRUE(replica.error().empty());
  EXPECT_EQ(replica.frames(), 3);
}

TEST_F(StageReplicaTest, TakesFilesAsBase64Too) {
  StageReplica from_files(program_file), from_bytes;
  Reference page;
  json message = model_message();
  message["moc"] = {{"base64", base64(*program_file(kMoc))}};
  message["textures"][0]["source"] = {{"base64", base64(*program_file(kTexture))}};
  ASSERT_EQ(from_files.handle(model_message()), Change::none);
  ASSERT_EQ(from_bytes.handle(message), Change::none) << from_bytes.error();
  page.model->update();
  from_files.handle(page.frame());
  from_bytes.handle(page.frame());
  ASSERT_EQ(from_bytes.width(), 240);
  EXPECT_EQ(std::memcmp(from_files.pixels(), from_bytes.pixels(), 240 * 360 * 4), 0);
}

TEST_F(StageReplicaTest, InBlueGreenRedOrderThePictureHasRedAndBlueSwapped) {
  StageReplica rgba(program_file), bgra(program_file, StageReplica::Order::bgra);
  Reference page;
  page.model->update();
  rgba.handle(model_message());
  bgra.handle(model_message());
  rgba.handle(page.frame());
  bgra.handle(page.frame());
  ASSERT_EQ(bgra.width(), 240);
  std::vector<uint8_t> swapped(rgba.pixels(), rgba.pixels() + 240 * 360 * 4);
  for (size_t i = 0; i < swapped.size(); i += 4) std::swap(swapped[i], swapped[i + 2]);
  EXPECT_EQ(std::memcmp(swapped.data(), bgra.pixels(), swapped.size()), 0);
}

TEST_F(StageReplicaTest, RefusesWhatDoesNotFit) {
  Reference page;
  page.model->update();
  const json good = page.frame();
  json short_frame = good;
  short_frame.erase(short_frame.size() - 1);
  json wrong_count = good;
  wrong_count[kFrameParameters] = 3;
  json not_numbers = good;
  not_numbers[20] = "x";
  json huge = good;
  huge[kFrameWidth] = 100000;
  json no_resolution = good;
  no_resolution[kFrameResolution] = 0;
  json tiny_resolution = good;
  tiny_resolution[kFrameResolution] = 1e-9;
  json far_left = good;
  far_left[kFrameLeft] = 1e12;
  json far_top = good;
  far_top[kFrameTop] = -3e9;
  json beyond_float = good;
  beyond_float[kFrameTop] = 1e300;
  json not_a_number = good;
  not_a_number[kFrameLeft] = std::nan("");
  json infinite = good;
  infinite[kFrameParameters + 1] = HUGE_VAL;
  json huge_transform = good;
  huge_transform[kFrameTransform + 4] = 1e25;
  json outside = model_message();
  outside["moc"] = {{"file", "../../etc/passwd"}};
  json missing = model_message();
  missing["moc"] = {{"file", "/live2d/none.moc3"}};
  json garbage = model_message();
  garbage["moc"] = {{"base64", base64("not a moc at all")}};
  const struct {
    const char* what;
    json message;
    bool with_model;
  } cases[] = {
      {"a frame before its model", good, false},
      {"a frame one number short", short_frame, true},
      {"a frame for another model's parameters", wrong_count, true},
      {"a frame holding a string", not_numbers, true},
      {"a picture larger than any window", huge, true},
      {"a resolution of zero", no_resolution, true},
      {"a moc path outside the program's files", outside, false},
      {"a moc the program does not have", missing, false},
      {"bytes that are no moc", garbage, false},
      {"a resolution near zero", tiny_resolution, true},
      {"a picture placed far to the left", far_left, true},
      {"a picture placed far above", far_top, true},
      {"a number beyond a float's range", beyond_float, true},
      {"not a number", not_a_number, true},
      {"an infinite parameter value", infinite, true},
      {"a transform beyond any window", huge_transform, true},
      {"an unknown message", json{{"type", "dance"}}, true},
      {"a type that is a number", json{{"type", 7}}, true},
      {"a type that is an object", json{{"type", {{"model", true}}}}, true},
      {"not an object", json("model"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StageReplica replica(program_file);
    if (c.with_model) ASSERT_EQ(replica.handle(model_message()), Change::none);
    EXPECT_EQ(replica.handle(c.message), Change::none);
    EXPECT_FALSE(replica.error().empty());
    EXPECT_EQ(replica.frames(), 0);
    EXPECT_EQ(replica.has_model(), c.with_model);
  }
}

// A PNG's first bytes: its signature and a header declaring `width` x `height` (nothing more: a
// reader that went on to decode it would fail, one that weighs the header first refuses it).
std::string png_header(uint32_t width, uint32_t height) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xff);
  bytes += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
  return bytes;
}

// Textures whose declared sizes exceed the budget are refused before any is decoded, the model
// with them; the replica keeps the model it had.
TEST_F(StageReplicaTest, TexturesBeyondTheBudgetAreRefusedBeforeDecoding) {
  const std::string real = base64(*program_file(kTexture));
  const struct {
    const char* what;
    std::vector<std::string> textures;
    const char* why;
  } cases[] = {
      {"one side beyond the largest", {base64(png_header(16384, 16384))}, "a side"},
      {"a thin strip beyond the largest side", {real, base64(png_header(9000, 1))}, "a side"},
      {"five pages at the largest that fits", std::vector<std::string>(5, base64(png_header(4096, 4096))), "pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StageReplica replica(program_file);
    ASSERT_EQ(replica.handle(model_message()), Change::none) << replica.error();
    json message = model_message();
    message["textures"] = json::array();
    for (const std::string& t : c.textures) message["textures"].push_back({{"source", {{"base64", t}}}});
    EXPECT_EQ(replica.handle(message), Change::none);
    EXPECT_NE(replica.error().find(c.why), std::string::npos) << replica.error();
    EXPECT_TRUE(replica.has_model());
    std::string why;
    EXPECT_EQ(StageReplica::prepare(message, program_file, StageReplica::Order::rgba, &why), nullptr);
    EXPECT_FALSE(why.empty());
  }
  // Four such pages are within the budget (each fails to decode and is left undrawn).
  json message = model_message();
  message["textures"] = json::array();
  for (int i = 0; i < 4; ++i) message["textures"].push_back({{"source", {{"base64", base64(png_header(4096, 4096))}}}});
  StageReplica replica(program_file);
  EXPECT_EQ(replica.handle(message), Change::none);
  EXPECT_TRUE(replica.error().empty()) << replica.error();
}

TEST_F(StageReplicaTest, ClearAndReleaseBlankThePicture) {
  StageReplica replica(program_file);
  Reference page;
  page.model->update();
  replica.handle(model_message());
  replica.handle(page.frame());
  ASSERT_GT(covered(replica), 0);
  EXPECT_EQ(replica.handle(json{{"type", "clear"}}), Change::all);
  EXPECT_EQ(covered(replica), 0);
  // The next frame draws the model anew, over the whole picture.
  EXPECT_NE(replica.handle(page.frame()), Change::none);
  ASSERT_EQ(replica.regions().size(), 1u);
  EXPECT_EQ(replica.regions()[0].x1 - replica.regions()[0].x0, 240);
  EXPECT_GT(covered(replica), 0);
  EXPECT_EQ(replica.handle(json{{"type", "release"}}), Change::all);
  EXPECT_EQ(covered(replica), 0);
  EXPECT_FALSE(replica.has_model());
  EXPECT_EQ(replica.handle(page.frame()), Change::none);
  EXPECT_FALSE(replica.error().empty());
}

TEST_F(StageReplicaTest, ATextureThatCannotBeReadLeavesItsDrawablesUndrawn) {
  StageReplica replica(program_file);
  Reference page;
  page.model->update();
  json message = model_message();
  message["textures"][0]["source"] = {{"base64", base64("no PNG")}};
  ASSERT_EQ(replica.handle(message), Change::none) << replica.error();
  replica.handle(page.frame());
  EXPECT_EQ(covered(replica), 0);
}

TEST_F(StageReplicaTest, HalvedTexturesDrawTheSameCharacter) {
  // Halved once, the 1024 copy draws about what the 512 copy draws (same coverage, near colours).
  StageReplica halved(program_file), direct(program_file);
  Reference page;
  page.model->update();
  json message = model_message();
  message["textures"][0] = {{"source", {{"file", "/live2d/mao_pro_zh/runtime/mao_pro.4096/texture_00.1.png"}}}, {"halvings", 1}};
  ASSERT_EQ(halved.handle(message), Change::none) << halved.error();
  ASSERT_EQ(direct.handle(model_message()), Change::none);
  halved.handle(page.frame());
  direct.handle(page.frame());
  EXPECT_NEAR(covered(halved), covered(direct), covered(direct) / 100);
}

TEST_F(StageReplicaTest, APreparedModelDrawsWhatItsMessageDraws) {
  StageReplica by_message(program_file), by_adoption(program_file);
  Reference page;
  std::string why;
  StageReplica::PreparedModel prepared =
      StageReplica::prepare(model_message(), program_file, StageReplica::Order::rgba, &why);
  ASSERT_TRUE(prepared) << why;
  ASSERT_EQ(by_message.handle(model_message()), Change::none);
  EXPECT_EQ(by_adoption.adopt(std::move(prepared)), Change::none);
  ASSERT_TRUE(by_adoption.has_model());
  page.set("ParamAngleX", -20);
  page.model->update();
  by_message.handle(page.frame());
  ASSERT_EQ(by_adoption.handle(page.frame()), Change::all) << by_adoption.error();
  EXPECT_TRUE(same_picture(by_adoption, page.draw()));
  EXPECT_TRUE(same_picture(by_message, page.draw()));

  // What cannot be made says why, and a replica adopts nothing in its place.
  json broken = model_message();
  broken["moc"] = {{"file", "/live2d/none.moc3"}};
  EXPECT_FALSE(StageReplica::prepare(broken, program_file, StageReplica::Order::rgba, &why));
  EXPECT_NE(why.find("moc"), std::string::npos);
  EXPECT_EQ(by_adoption.adopt(nullptr), Change::none);
  EXPECT_FALSE(by_adoption.error().empty());
}

TEST_F(StageReplicaTest, TheSameModelByTheSamePathsIsNotReadAgain) {
  int reads = 0;
  StageReplica replica([&reads](std::string_view path) {
    ++reads;
    return program_file(path);
  });
  Reference page;
  ASSERT_EQ(replica.handle(model_message()), Change::none);
  EXPECT_EQ(reads, 2);
  page.model->update();
  replica.handle(page.frame());

  // Handed over again (the page loaded the model the shell drew at start): kept, and the picture
  // is drawn anew at the next frame.
  EXPECT_EQ(replica.handle(model_message()), Change::all);
  EXPECT_EQ(reads, 2);
  EXPECT_NE(replica.handle(page.frame()), Change::none);
  EXPECT_TRUE(same_picture(replica, page.draw()));

  // Another halving, a release in between, or bytes instead of paths: read again.
  json halved = model_message();
  halved["textures"][0]["halvings"] = 1;
  replica.handle(halved);
  EXPECT_EQ(reads, 4);
  replica.handle(json{{"type", "release"}});
  replica.handle(halved);
  EXPECT_EQ(reads, 6);
  json bytes = model_message();
  bytes["moc"] = {{"base64", base64(*program_file(kMoc))}};
  replica.handle(bytes);
  replica.handle(bytes);
  EXPECT_EQ(reads, 8);
}

TEST(StageModelByPaths, EveryFileByPathAndNoneAsBytes) {
  const json file = {{"file", "/live2d/m/m.moc3"}};
  const json bytes = {{"base64", "AAAA"}};
  const struct {
    const char* what;
    json message;
    bool by_paths;
  } cases[] = {
      {"all by path", {{"type", "model"}, {"moc", file}, {"textures", json::array({{{"source", file}}})}}, true},
      {"no textures", {{"type", "model"}, {"moc", file}, {"textures", json::array()}}, true},
      {"moc as bytes", {{"type", "model"}, {"moc", bytes}, {"textures", json::array({{{"source", file}}})}}, false},
      {"a texture as bytes",
       {{"type", "model"}, {"moc", file}, {"textures", json::array({{{"source", file}}, {{"source", bytes}}})}},
       false},
      {"no texture list", {{"type", "model"}, {"moc", file}}, false},
      {"a path that is no string", {{"type", "model"}, {"moc", {{"file", 3}}}, {"textures", json::array()}}, false},
      {"no object", json::array({1, 2}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(stage_model_by_paths(c.message), c.by_paths) << c.what;
}

}  // namespace
}  // namespace nuvolet
