// Catalog, installation, imported models and the model files served from the data directory.
#include <gtest/gtest.h>

#include "models/catalog.hpp"
#include "models/model_files.hpp"
#include "test_support.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;

// Fills a folder with accepted and rejected models, so that the tests can expect exactly two
// entries. The last argument decides Ren's case: 6 is refused, while Haru at 3 and Wanko at 1 are
// listed.
void make_catalog(const fs::path& dir) {
  make_model(dir / "Haru", "Haru", 3);
  make_model(dir / "Wanko", "Wanko", 1);
  make_model(dir / "Mao", "Mao", 5);      // packaged with the application: not offered
  make_model(dir / "Ren", "Ren", 6);      // newer moc3 than our runtime reads: not offered
  fs::create_directories(dir / "Empty");  // no model3.json
}

TEST(CatalogApi, ListsReadableModelsAndInstallsThemAsImportedModels) {
  TestBackend backend([](Options& o) { make_catalog(o.catalog_dir); });
  auto c = backend.client();
  json catalog = body_json(c.Get("/models/catalog"));
  // Fatal, because the next lines index both entries.
  ASSERT_EQ(catalog.size(), 2u);
  // The key is the name in lower case, and the preview path is built from the key. Comparing the
  // whole object also fails on an added or missing field.
  EXPECT_EQ(catalog[0], json({{"key", "haru"}, {"name", "Haru"}, {"preview_path", "/model-previews/builtin/haru.png"}}));
  EXPECT_EQ(catalog[1]["key"], "wanko");

  auto r = post_json(c, "/models/catalog/install", {{"model_key", "haru"}});
  ASSERT_EQ(r->status, 200) << r->body;
  json installed = body_json(r);
  // The folder is named by the key but the model file keeps its own spelling, so "haru" and "Haru"
  // both occur in one path.
  EXPECT_EQ(installed["model_path"], "/live2d/imported/haru/Haru.model3.json");
  EXPECT_EQ(installed["name"], "Haru");
  EXPECT_EQ(installed["source"], "catalog:haru");
  // Installing again keeps the one record.
  EXPECT_EQ(body_json(post_json(c, "/models/catalog/install", {{"model_key", "haru"}}))["id"], installed["id"]);
  json imported = body_json(c.Get("/models/imported"));
  ASSERT_EQ(imported.size(), 1u);
  // The list must give the record exactly as the install answer did.
  EXPECT_EQ(imported[0], installed);

  auto file = c.Get("/live2d/imported/haru/Haru.model3.json");
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(file->body)["FileReferences"]["Moc"], "Haru.moc3");
  // The texture lies in a subfolder, so this also checks that nested paths are served.
  EXPECT_EQ(c.Get("/live2d/imported/haru/Haru.2048/texture_00.png")->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(c.Get("/live2d/imported/haru/Haru.moc3")->get_header_value("Content-Type"), "application/octet-stream");

  // Ren's folder exists but is not offered, so its key counts as unknown (404). A key that is not
  // a string is a malformed request instead (422).
  EXPECT_EQ(post_json(c, "/models/catalog/install", {{"model_key", "ren"}})->status, 404);
  EXPECT_EQ(post_json(c, "/models/catalog/install", {{"model_key", 5}})->status, 422);
  // A companion can now use the installed model.
  json companion = {{"name", "小春"}, {"character_type", "imported:" + installed["id"].dump()},
                    {"interaction_mode", "daily"}, {"personality_tags", json::array()}};
  EXPECT_EQ(post_json(c, "/companions", companion)->status, 201);
}

TEST(CatalogApi, OurSampleFolderOffersTheFiveCatalogCharacters) {
  fs::path samples = NUVOLET_SAMPLES_DIR;
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no Live2D samples at " << samples;
  Catalog catalog(samples);
  std::vector<std::string> keys;
  for (auto& e : catalog.entries()) keys.push_back(e.model.key);
  // Comparing vectors checks the order too: entries must come sorted by key, with nothing extra
  // from the folder.
  EXPECT_EQ(keys, (std::vector<std::string>{"haru", "mark", "natori", "rice", "wanko"}));
}

TEST(ModelFiles, RequestPathsCannotLeaveTheImportedFolder) {
  TestBackend backend([](Options& o) { make_catalog(o.catalog_dir); });
  auto c = backend.client();
  // The install creates the haru folder that the links below are placed in. Without it the
  // requests would fail merely because nothing is there.
  ASSERT_EQ(post_json(c, "/models/catalog/install", {{"model_key", "haru"}})->status, 200);
  fs::path data = backend.options().home;
  // This file sits one level above the served folder: from imported/haru, "../../secret.txt"
  // climbs to imported, then to live2d, and would reach it.
  write_file(data / "live2d" / "secret.txt", "secret");
  write_file(backend.dir() / "outside.txt", "outside");
  // Paths through these links contain no "..", so checking the text of the path is not enough; the
  // links have to be resolved before the folder check.
  fs::create_symlink(backend.dir() / "outside.txt", data / "live2d" / "imported" / "haru" / "link.txt");
  fs::create_directory_symlink(backend.dir().path(), data / "live2d" / "imported" / "haru" / "dirlink");
  // The cases cover plain and percent-encoded dots and slashes, encoded backslashes, symbolic
  // links, a doubled slash, an encoded NUL before a harmless ending, a bare folder and a staging
  // folder.
  for (const char* path : {"/live2d/imported/../secret.txt", "/live2d/imported/haru/../../secret.txt",
                           "/live2d/imported/haru/..%2F..%2Fsecret.txt", "/live2d/imported/haru%2F..%2F..%2Fnuvolet.db",
                           "/live2d/imported/%2e%2e/secret.txt", "/live2d/imported/haru/..%5C..%5Csecret.txt",
                           "/live2d/imported/haru/link.txt", "/live2d/imported/haru/dirlink/outside.txt",
                           "/live2d/imported//etc/passwd", "/live2d/imported/haru/Haru.moc3%00.png",
                           "/live2d/imported/haru/", "/live2d/imported/.staging-x/a"}) {
    auto r = c.Get(path);
    // A result without a response must not be dereferenced, and it would mean that the request got
    // no answer at all.
    ASSERT_TRUE(r) << path;
    // The exact status is left open; what matters is that no file is served and, below, that no
    // error text carries the contents.
    EXPECT_NE(r->status, 200) << path;
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(r->body.find("outside"), std::string::npos) << path;
  }
}

TEST(PreviewApi, AnswersNotFoundWhenThereIsNoPicture) {
  TestBackend backend([](Options& o) { make_catalog(o.catalog_dir); });
  auto c = backend.client();
  EXPECT_EQ(c.Get("/model-previews/builtin/unknown.png")->status, 404);
  EXPECT_EQ(c.Get("/model-previews/imported/42.png")->status, 404);
  // The name ends in .png as a preview should, but the part before it is a path and not a record
  // id.
  EXPECT_EQ(c.Get("/model-previews/imported/..%2F..%2Fnuvolet.db.png")->status, 404);
  // The fixture's moc3 holds no model, so nothing can be drawn from it.
  EXPECT_EQ(c.Get("/model-previews/builtin/haru.png")->status, 404);
}

TEST(PreviewApi, RendersCatalogAndImportedModelsOnceAndServesTheCachedPicture) {
  fs::path samples = NUVOLET_SAMPLES_DIR;
  if (!Previews::builtin_renderer()) GTEST_SKIP() << "built without the Live2D preview renderer";
  if (!fs::is_directory(samples / "Wanko")) GTEST_SKIP() << "no Live2D samples at " << samples;
  TestBackend backend([&](Options& o) { o.catalog_dir = samples; });
  auto c = backend.client();
  auto r = c.Get("/model-previews/builtin/wanko.png");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(r->body.substr(1, 3), "PNG");
  // The cached file's name joins the kind and the key with a dash.
  EXPECT_TRUE(fs::exists(backend.options().home / "previews" / "builtin-wanko.png"));
  json installed = body_json(post_json(c, "/models/catalog/install", {{"model_key", "wanko"}}));
  // dump() writes a numeric id as bare digits, which is the form the path needs.
  auto imported = c.Get(("/model-previews/imported/" + installed["id"].dump() + ".png").c_str());
  ASSERT_EQ(imported->status, 200);
  EXPECT_EQ(imported->body.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace nuvolet::backend
