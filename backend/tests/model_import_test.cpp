// Importing models by path (a model3.json, a folder, a .zip archive), checked with our runtime at
// the door; renaming and deleting them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "models/model_import.hpp"
#include "test_support.hpp"
#include "http/validation.hpp"
#include "models/zip_archive.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;

const fs::path kSamples = NUVOLET_SAMPLES_DIR;
constexpr const char* kRenRefusal = "此模型使用较新的格式（moc3 版本 6），暂不支持";

#define NEED_SAMPLES()                                                                  \
  if (!fs::is_directory(kSamples / "Wanko")) GTEST_SKIP() << "no Live2D samples at " << kSamples

// A copy of the sample Wanko (small, one texture, physics, motions) that a test may damage.
fs::path copy_wanko(const fs::path& dir) {
  fs::path folder = dir / "Wanko";
  fs::create_directories(dir);
  fs::copy(kSamples / "Wanko", folder, fs::copy_options::recursive);
  return folder / "Wanko.model3.json";
}

json model3_of(const fs::path& model3) { return json::parse(read_text(model3)); }

struct ZipEntry {
  std::string name;
  std::string data;
  bool link = false;
};

void write_zip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (auto& e : entries) {
    char* copy = static_cast<char*>(malloc(e.data.size() + 1));
    memcpy(copy, e.data.data(), e.data.size());
    zip_source_t* src = zip_source_buffer(z, copy, e.data.size(), 1);
    zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << e.name;
    if (e.link)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// The entries of a model folder under `prefix` in an archive.
std::vector<ZipEntry> entries_of(const fs::path& folder, const std::string& prefix) {
  std::vector<ZipEntry> out;
  for (auto& f : fs::recursive_directory_iterator(folder))
    if (f.is_regular_file()) out.push_back({prefix + fs::relative(f.path(), folder).generic_string(), read_text(f.path())});
  return out;
}

httplib::Result import(httplib::Client& c, const fs::path& path) {
  return post_json(c, "/models/imported", {{"model_path", path.string()}});
}

// Nothing is left of a refused import: no record, no files, no unpacked archive.
void expect_nothing_left(TestBackend& backend, httplib::Client& c) {
  EXPECT_EQ(body_json(c.Get("/models/imported")), json::array());
  fs::path root = backend.server().workspace().data_dir() / "live2d" / "imported";
  if (fs::is_directory(root)) EXPECT_TRUE(fs::is_empty(root)) << fs::begin(fs::directory_iterator(root))->path();
}

TEST(ImportSamples, AcceptsEverySampleOurRuntimeReadsAndRefusesRenWithTheReason) {
  NEED_SAMPLES();
  TestBackend backend;
  auto c = backend.client();
  for (auto& dir : fs::directory_iterator(kSamples)) {
    std::string name = dir.path().filename().string();
    SCOPED_TRACE(name);
    auto r = import(c, dir.path() / (name + ".model3.json"));
    ASSERT_TRUE(r);
    if (name == "Ren") {
      EXPECT_EQ(r->status, 422);
      EXPECT_EQ(body_json(r)["detail"], kRenRefusal);
      continue;
    }
    ASSERT_EQ(r->status, 201) << r->body;
    json m = body_json(r);
    EXPECT_EQ(m["name"], name);
    EXPECT_EQ(c.Get(m["model_path"].get<std::string>())->status, 200);
    auto preview = c.Get("/model-previews/imported/" + m["id"].dump() + ".png");
    ASSERT_EQ(preview->status, 200);
    EXPECT_EQ(preview->body.substr(1, 3), "PNG");
  }
  EXPECT_EQ(body_json(c.Get("/models/imported")).size(), 7u);
}

TEST(ImportSources, AFolderAndAZipOfTheSameModelImportAlikeAndLeaveNoScratch) {
  NEED_SAMPLES();
  TestBackend backend;
  auto c = backend.client();
  fs::path archive = backend.dir() / "Wanko-v2.zip";
  write_zip(archive, entries_of(kSamples / "Wanko", "Wanko/"));
  std::vector<std::pair<fs::path, std::string>> cases = {
      {kSamples / "Wanko", "Wanko"}, {kSamples / "Wanko" / "", "Wanko"}, {archive, "Wanko-v2"}};
  for (auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    auto r = import(c, path);
    ASSERT_EQ(r->status, 201) << r->body;
    json m = body_json(r);
    EXPECT_EQ(m["name"], name);
    std::string prefix = "/live2d/imported/user-" + m["id"].dump() + "/";
    EXPECT_EQ(m["model_path"], prefix + "Wanko.model3.json");
    EXPECT_EQ(m["source"], "path");
    auto tex = c.Get(prefix + "Wanko.1024/texture_00.png");
    ASSERT_EQ(tex->status, 200);
    EXPECT_EQ(tex->body, read_text(kSamples / "Wanko" / "Wanko.1024" / "texture_00.png"));
  }
  for (auto& f : fs::directory_iterator(backend.server().workspace().data_dir() / "live2d" / "imported"))
    EXPECT_EQ(f.path().filename().string().rfind("user-", 0), 0u) << f.path();
  // A name given with the request wins over the folder's.
  auto named = post_json(c, "/models/imported", {{"name", " 小狗 "}, {"model_path", (kSamples / "Wanko").string()}});
  EXPECT_EQ(body_json(named)["name"], "小狗");
}

struct BadModel {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;  // returns the path to import
  const char* detail_part;
};

class ImportRefusal : public ::testing::TestWithParam<BadModel> {};

TEST_P(ImportRefusal, RefusesWhatTheStageCouldNotShowAndSaysWhy) {
  NEED_SAMPLES();
  TestBackend backend;
  auto c = backend.client();
  fs::path target = GetParam().make(backend.dir().path() / "in");
  auto r = import(c, target);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422) << r->body;
  EXPECT_NE(body_json(r)["detail"].get<std::string>().find(GetParam().detail_part), std::string::npos) << r->body;
  expect_nothing_left(backend, c);
}

fs::path with_texture(const fs::path& dir, const std::string& ref) {
  fs::path m = copy_wanko(dir);
  json model = model3_of(m);
  model["FileReferences"]["Textures"] = {ref};
  write_file(m, model.dump());
  return m;
}

fs::path damaged(const fs::path& dir, const std::string& file, const std::string& text) {
  fs::path m = copy_wanko(dir);
  write_file(m.parent_path() / file, text);
  return m;
}

fs::path zipped(const fs::path& dir, std::vector<ZipEntry> extra, const std::string& drop = "") {
  auto entries = entries_of(kSamples / "Wanko", "Wanko/");
  std::erase_if(entries, [&](const ZipEntry& e) { return !drop.empty() && e.name == drop; });
  entries.insert(entries.end(), extra.begin(), extra.end());
  fs::create_directories(dir);
  write_zip(dir / "model.zip", entries);
  return dir / "model.zip";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportRefusal,
    ::testing::Values(
        BadModel{"relative", [](const fs::path&) { return fs::path("Wanko/Wanko.model3.json"); }, "绝对路径"},
        BadModel{"missing", [](const fs::path& d) { return d / "none" / "X.model3.json"; }, "不存在"},
        BadModel{"not_model3", [](const fs::path& d) { return copy_wanko(d).parent_path() / "Wanko.moc3"; }, ".model3.json"},
        BadModel{"empty_folder", [](const fs::path& d) { fs::create_directories(d / "e"); return d / "e"; }, "找不到 .model3.json"},
        BadModel{"two_models", [](const fs::path& d) {
                   copy_wanko(d / "a");
                   copy_wanko(d / "b");
                   return d;
                 }, "多个模型"},
        BadModel{"not_json", [](const fs::path& d) { return damaged(d, "Wanko.model3.json", "{"); }, "不是有效的 JSON"},
        BadModel{"no_moc", [](const fs::path& d) { return damaged(d, "Wanko.model3.json", R"({"FileReferences":{}})"); }, "Moc"},
        BadModel{"dotdot", [](const fs::path& d) { write_file(d / "secret.png", "s"); return with_texture(d, "../secret.png"); }, "模型文件夹之外"},
        BadModel{"absolute_ref", [](const fs::path& d) { return with_texture(d, "/etc/passwd"); }, "绝对路径"},
        BadModel{"symlink_out", [](const fs::path& d) {
                   write_file(d / "secret.png", "s");
                   fs::path m = with_texture(d, "tex.png");
                   fs::create_symlink(d / "secret.png", m.parent_path() / "tex.png");
                   return m;
                 }, "模型文件夹之外"},
        BadModel{"missing_texture", [](const fs::path& d) {
                   fs::path m = copy_wanko(d);
                   fs::remove(m.parent_path() / "Wanko.1024" / "texture_00.png");
                   return m;
                 }, "Wanko.1024/texture_00.png"},
        BadModel{"texture_not_png", [](const fs::path& d) { return damaged(d, "Wanko.1024/texture_00.png", "\x89PNG not really"); }, "无法解码"},
        BadModel{"too_few_textures", [](const fs::path& d) {
                   fs::path m = copy_wanko(d);
                   json model = model3_of(m);
                   model["FileReferences"]["Textures"] = json::array();
                   write_file(m, model.dump());
                   return m;
                 }, "Textures"},
        BadModel{"newer_moc", [](const fs::path& d) {
                   fs::path m = copy_wanko(d);
                   std::string moc = read_text(m.parent_path() / "Wanko.moc3");
                   moc[4] = 6;
                   write_file(m.parent_path() / "Wanko.moc3", moc);
                   return m;
                 }, kRenRefusal},
        BadModel{"truncated_moc", [](const fs::path& d) {
                   fs::path m = copy_wanko(d);
                   write_file(m.parent_path() / "Wanko.moc3", read_text(m.parent_path() / "Wanko.moc3").substr(0, 4000));
                   return m;
                 }, "已损坏或不完整"},
        BadModel{"motion_not_json", [](const fs::path& d) { return damaged(d, "motions/idle_01.motion3.json", "[1,"); }, "motions/idle_01.motion3.json"},
        BadModel{"physics_wrong", [](const fs::path& d) { return damaged(d, "Wanko.physics3.json", R"({"Version":3})"); }, "物理文件"},
        BadModel{"zip_dotdot", [](const fs::path& d) { return zipped(d, {{"../evil.txt", "x"}}); }, "../evil.txt"},
        BadModel{"zip_nested_dotdot", [](const fs::path& d) { return zipped(d, {{"Wanko/a/../../../evil.txt", "x"}}); }, "压缩包之外"},
        BadModel{"zip_absolute", [](const fs::path& d) { return zipped(d, {{"/tmp/evil.txt", "x"}}); }, "绝对路径"},
        BadModel{"zip_link", [](const fs::path& d) { return zipped(d, {{"Wanko/link.png", "/etc/passwd", true}}); }, "链接"},
        BadModel{"zip_missing_texture", [](const fs::path& d) { return zipped(d, {}, "Wanko/Wanko.1024/texture_00.png"); }, "Wanko.1024/texture_00.png"},
        BadModel{"zip_not_zip", [](const fs::path& d) { write_file(d / "x.zip", "PK not a zip"); return d / "x.zip"; }, "无法打开压缩包"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZipLimits, RefusesArchivesWithTooManyEntriesOrTooManyBytes) {
  TempDir dir;
  write_zip(dir / "many.zip", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  write_zip(dir / "big.zip", {{"a", std::string(3000, 'x')}});
  struct Case {
    const char* archive;
    ZipLimits limits;
    const char* detail_part;
  };
  for (auto& c : {Case{"many.zip", {1 << 20, 2}, "条目过多"}, Case{"big.zip", {1000, 10}, "过大"}}) {
    fs::path out = dir / (std::string(c.archive) + ".out");
    fs::create_directories(out);
    try {
      extract_zip(dir / c.archive, out, c.limits);
      ADD_FAILURE() << c.archive << " was unpacked";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status, 422);
      EXPECT_NE(std::string(e.what()).find(c.detail_part), std::string::npos) << e.what();
    }
  }
  // Within the limits the same archive unpacks, and the scratch folder of a source goes with it.
  fs::path scratch = dir / "scratch";
  EXPECT_THROW(ImportSource(dir / "many.zip", scratch), ApiError);  // no model inside
  EXPECT_TRUE(fs::is_empty(scratch));
}

TEST(ImportWarnings, AMissingOptionalFileIsAWarningAndLeftOutOfTheCopy) {
  NEED_SAMPLES();
  TestBackend backend;
  auto c = backend.client();
  fs::path m = copy_wanko(backend.dir() / "in");
  fs::remove(m.parent_path() / "Wanko.physics3.json");
  fs::remove(m.parent_path() / "motions" / "idle_03.motion3.json");
  auto r = import(c, m);
  ASSERT_EQ(r->status, 201) << r->body;
  json body = body_json(r);
  std::string warnings = body["warnings"].dump();
  EXPECT_NE(warnings.find("Wanko.physics3.json"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("idle_03.motion3.json"), std::string::npos) << warnings;
  json copied = json::parse(c.Get(body["model_path"].get<std::string>())->body);
  EXPECT_FALSE(copied["FileReferences"].contains("Physics"));
  EXPECT_EQ(copied["FileReferences"]["Motions"]["Idle"].size(), 2u);
  EXPECT_EQ(copied["HitAreas"], model3_of(m)["HitAreas"]);
}

TEST(ManageImported, RenamesAndDeletesWithFilesPreviewAndCompanionsFallingBack) {
  NEED_SAMPLES();
  TestBackend backend;
  auto c = backend.client();
  json m = body_json(import(c, kSamples / "Wanko"));
  std::string id = m["id"].dump();
  std::string url = "/models/imported/" + id;

  auto renamed = c.Patch(url, json{{"name", "  小狗  "}}.dump(), "application/json");
  ASSERT_EQ(renamed->status, 200) << renamed->body;
  EXPECT_EQ(body_json(renamed)["name"], "小狗");
  EXPECT_EQ(body_json(c.Get("/models/imported"))[0]["name"], "小狗");
  EXPECT_EQ(c.Patch(url, json{{"name", " "}}.dump(), "application/json")->status, 422);
  EXPECT_EQ(c.Patch(url, json{{"name", std::string(65, 'a')}}.dump(), "application/json")->status, 422);
  EXPECT_EQ(c.Patch("/models/imported/999", json{{"name", "x"}}.dump(), "application/json")->status, 404);

  json companion = {{"name", "小春"}, {"character_type", "imported:" + id}, {"personality_tags", json::array()},
                    {"interaction_mode", "daily"}};
  json created = body_json(post_json(c, "/companions", companion));
  ASSERT_EQ(created["character_type"], "imported:" + id);
  fs::path data = backend.server().workspace().data_dir();
  ASSERT_TRUE(fs::exists(data / "previews" / ("imported-" + id + ".png")));

  auto deleted = c.Delete(url);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_EQ(body_json(deleted)["companions_reset"], json::array({created["id"]}));
  EXPECT_EQ(body_json(c.Get("/models/imported")), json::array());
  EXPECT_FALSE(fs::exists(data / "live2d" / "imported" / ("user-" + id)));
  EXPECT_FALSE(fs::exists(data / "previews" / ("imported-" + id + ".png")));
  EXPECT_EQ(c.Get(m["model_path"].get<std::string>())->status, 404);
  EXPECT_EQ(body_json(c.Get("/companions"))[0]["character_type"], "mao_pro_zh");
  EXPECT_EQ(c.Delete(url)->status, 404);
  EXPECT_EQ(c.Delete("/models/imported/abc")->status, 404);
}

}  // namespace
}  // namespace nuvolet::backend
