// The asset table compiled into the shell: every entry decodes, and the packaged models are laid
// out so that each file their model3.json names is served (when the build had the sample folder).
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nuvolet/assets.hpp"

namespace nuvolet {
namespace {

using json = nlohmann::json;

// Binary mode keeps the bytes as they are on disk. A path that cannot be opened gives an empty
// string rather than an error, so a caller notices it only through a failed comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One settings file stands for the whole sample folder: both model tests skip themselves when it
// is absent.
bool has_packaged_models() {
  return find_asset_entry(builtin_assets(), "/live2d/mao_pro_zh/runtime/mao_pro.model3.json") != nullptr;
}

TEST(BuiltinAssets, EveryEntryDecodesToItsSize) {
  const AssetTable table = builtin_assets();
  // Also proves the table is not empty; otherwise the loop below could pass without checking
  // anything.
  ASSERT_NE(find_asset_entry(table, "/index.html"), nullptr);
  for (const AssetEntry& entry : table) {
    SCOPED_TRACE(entry.path);
    const auto body = decompress_entry(entry);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), entry.size);
  }
  EXPECT_EQ(lookup_asset(table, "/")->content_type, "text/html");
}

TEST(BuiltinAssets, PackagedModelsServeEveryFileTheirSettingsName) {
  if (!has_packaged_models()) GTEST_SKIP() << "built without the Live2D sample folder";
  const std::pair<const char*, const char*> models[] = {
      {"/live2d/mao_pro_zh/runtime/", "mao_pro.model3.json"},
      {"/live2d/hiyori_pro_zh/runtime/", "hiyori_pro_t11.model3.json"},
  };
  for (const auto& [folder, settings_name] : models) {
    SCOPED_TRACE(settings_name);
    const auto settings = lookup_asset(builtin_assets(), std::string(folder) + settings_name);
    ASSERT_TRUE(settings.has_value());
    // The folder strings begin and end with a slash, so the same text serves as URL path and as
    // path below the repository root.
    EXPECT_EQ(settings->body, read_file(std::string(NUVOLET_REPO_ROOT) + folder + settings_name));
    const json refs = json::parse(settings->body).at("FileReferences");
    // at() throws on a missing key, so a model lacking one of these four fails here, while
    // Expressions below may be absent and then counts as an empty list.
    std::vector<std::string> files = {refs.at("Moc"), refs.at("Physics"), refs.at("Pose"), refs.at("DisplayInfo")};
    for (const auto& t : refs.at("Textures")) files.push_back(t);
    for (const auto& e : refs.value("Expressions", json::array())) files.push_back(e.at("File"));
    // Motions maps a group name to an array of motions, hence the nested loop.
    for (const auto& [group, motions] : refs.at("Motions").items()) {
      for (const auto& m : motions) files.push_back(m.at("File"));
    }
    for (const std::string& file : files) {
      EXPECT_NE(find_asset_entry(builtin_assets(), std::string(folder) + file), nullptr) << file;
    }
  }
  EXPECT_EQ(builtin_assets().size() > 38, true);
}

TEST(BuiltinAssets, ModelFileIsServedDecompressedAndUnchanged) {
  if (!has_packaged_models()) GTEST_SKIP() << "built without the Live2D sample folder";
  const auto moc = lookup_asset(builtin_assets(), "/live2d/mao_pro_zh/runtime/mao_pro.moc3");
  ASSERT_TRUE(moc.has_value());
  EXPECT_EQ(moc->content_type, "application/octet-stream");
  // The expected bytes come from a sample file with another name, so this also pins which sample
  // is packaged under the mao_pro path.
  EXPECT_EQ(moc->body, read_file(std::string(NUVOLET_LIVE2D_SAMPLES) + "/Mao/Mao.moc3"));
  // Rules out a match of two empty strings, which the comparison above would accept if the sample
  // could not be read.
  EXPECT_EQ(moc->body.substr(0, 4), "MOC3");
}

}  // namespace
}  // namespace nuvolet
