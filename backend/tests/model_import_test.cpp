// Importing models by path (a model3.json, a folder, a .zip archive), checked with our runtime at
// the door; renaming and deleting them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <future>
#include <new>

#include "models/model_import.hpp"
#include "test_support.hpp"
#include "http/validation.hpp"
#include "models/texture_sizes.hpp"
#include "models/zip_archive.hpp"
#include "nuvolet/common/texture_budget.hpp"

namespace nuvolet::backend {
namespace {

using nlohmann::json;
using namespace testing;

const fs::path kSamples = NUVOLET_SAMPLES_DIR;
// Expected for the Ren sample and also for a Wanko whose version byte is set to 6.
constexpr const char* kRenRefusal = "此模型使用较新的格式（moc3 版本 6），暂不支持";

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper it would
// leave only the helper and the test would run on.
#define NEED_SAMPLES()                                                                  \
  if (!fs::is_directory(kSamples / "Wanko")) GTEST_SKIP() << "no Live2D samples at " << kSamples

// A copy of the sample Wanko (small, one texture, physics, motions) that a test may damage.
fs::path copy_wanko(const fs::path& dir) {
  // The parent is created first because fs::copy makes the last folder of the target path but not
  // the ones above it.
  fs::path folder = dir / "Wanko";
  fs::create_directories(dir);
  fs::copy(kSamples / "Wanko", folder, fs::copy_options::recursive);
  return folder / "Wanko.model3.json";
}

json model3_of(const fs::path& model3) { return json::parse(read_text(model3)); }

// With `link` set, the entry is stored as a symbolic link and `data` is the path it points to.
struct ZipEntry {
  std::string name;
  std::string data;
  bool link = false;
};

// Returns void because the ASSERT macros need it. A failed one leaves only this helper, and the
// calling test goes on.
void write_zip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (auto& e : entries) {
    // libzip reads the buffer no earlier than zip_close and, given the final 1 below, releases it
    // with free(). So each entry needs its own malloc'd copy; the extra byte keeps the request
    // above zero for empty data.
    char* copy = static_cast<char*>(malloc(e.data.size() + 1));
    memcpy(copy, e.data.data(), e.data.size());
    zip_source_t* src = zip_source_buffer(z, copy, e.data.size(), 1);
    zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0) << e.name;
    // The Unix mode sits in the upper 16 bits of the attributes: S_IFLNK | 0777 is 0xA1FF, stored
    // as 0xA1FF0000. The Unix system code tells a reader to take it that way.
    if (e.link)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  // The archive is written only here, so errors in reading the sources or writing the file show up
  // in this result.
  ASSERT_EQ(zip_close(z), 0);
}

// The entries of a model folder under `prefix` in an archive.
std::vector<ZipEntry> entries_of(const fs::path& folder, const std::string& prefix) {
  // Only regular files are listed, so the archive has no entries for folders; an unpacker must
  // derive them from the file paths.
  std::vector<ZipEntry> out;
  for (auto& f : fs::recursive_directory_iterator(folder))
    if (f.is_regular_file()) out.push_back({prefix + fs::relative(f.path(), folder).generic_string(), read_text(f.path())});
  return out;
}

// A PNG's signature and header chunk declaring width × height, and nothing after them: all the
// budget reads, and what a hostile file of a few bytes can claim (it does not decode).
std::string png_header(uint32_t width, uint32_t height) {
  // The length 16 is given because the text contains zero bytes that would otherwise end it: 8
  // bytes of signature, 4 of chunk length (13, for two sizes of 4 bytes and 5 more) and the 4
  // letters IHDR.
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG numbers are big-endian, so 4096 (0x1000) becomes the bytes 00 00 10 00.
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  out += std::string("\x08\x06\0\0\0", 5);  // 8-bit RGBA
  out += std::string(4, '\0');                 // the chunk's CRC, which the header reading ignores
  return out;
}

using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;

// The texture files texture_N.png of the given sizes (headers only) in `folder`, by name.
std::vector<std::string> write_textures(const fs::path& folder, const Sizes& sizes) {
  std::vector<std::string> names;
  for (auto& [w, h] : sizes) {
    // The size is read before the name is added, so numbering starts at texture_0.png.
    names.push_back("textures/texture_" + std::to_string(names.size()) + ".png");
    write_file(folder / names.back(), png_header(w, h));
  }
  return names;
}

// A copy of Wanko whose model3.json lists textures of the given sizes (headers only).
fs::path with_textures(const fs::path& dir, const Sizes& sizes) {
  // Everything but the texture list stays as in the sample, so a refusal can be put down to the
  // sizes.
  fs::path m = copy_wanko(dir);
  json model = model3_of(m);
  model["FileReferences"]["Textures"] = write_textures(m.parent_path(), sizes);
  write_file(m, model.dump());
  return m;
}

// 4 × 4096 × 4096 is 67,108,864 pixels.
const Sizes kFourPages(4, {4096, 4096});  // the whole budget
Sizes four_pages_and(std::pair<uint32_t, uint32_t> more) {
  Sizes s = kFourPages;
  s.push_back(more);
  return s;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The result is empty when no response arrived, which is why some tests assert it before reading
// the status.
httplib::Result import(httplib::Client& c, const fs::path& path) {
  return post_json(c, "/models/imported", {{"model_path", path.string()}});
}

// Nothing is left of a refused import: no record, no files, no unpacked archive.
void expect_nothing_left(TestBackend& backend, httplib::Client& c) {
  EXPECT_EQ(body_json(c.Get("/models/imported")), json::array());
  fs::path root = backend.server().workspace().data_dir() / "live2d" / "imported";
  // The folder may be absent or empty, since a refusal can come before it is created. The message
  // dereferences the first entry, which is fine because gtest evaluates it only when the check
  // fails, that is, when there is an entry.
  if (fs::is_directory(root)) EXPECT_TRUE(fs::is_empty(root)) << fs::begin(fs::directory_iterator(root))->path();
}

TEST(ImportSamples, AcceptsEverySampleOurRuntimeReadsAndRefusesRenWithTheReason) {
  NEED_SAMPLES();
  TestBackend backend;
  auto c = backend.client();
  for (auto& dir : fs::directory_iterator(kSamples)) {
    std::string name = dir.path().filename().string();
    SCOPED_TRACE(name);
    // Relies on each sample folder holding a model3.json of the same name.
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
    // dump() of a numeric id gives bare digits, ready for a URL.
    auto preview = c.Get("/model-previews/imported/" + m["id"].dump() + ".png");
    ASSERT_EQ(preview->status, 200);
    // Skips the first signature byte, 0x89, which is not text.
    EXPECT_EQ(preview->body.substr(1, 3), "PNG");
  }
  // Counts the samples other than Ren, so adding a sample to the folder means changing this
  // number.
  EXPECT_EQ(body_json(c.Get("/models/imported")).size(), 7u);
}

TEST(ImportSources, AFolderAndAZipOfTheSameModelImportAlikeAndLeaveNoScratch) {
  NEED_SAMPLES();
  TestBackend backend;
  auto c = backend.client();
  fs::path archive = backend.dir() / "Wanko-v2.zip";
  write_zip(archive, entries_of(kSamples / "Wanko", "Wanko/"));
  // The second path ends in a separator, so its filename() is empty and the name has to come from
  // the folder before it. The archive gives its own stem, Wanko-v2, and not the name of the folder
  // packed inside.
  std::vector<std::pair<fs::path, std::string>> cases = {
      {kSamples / "Wanko", "Wanko"}, {kSamples / "Wanko" / "", "Wanko"}, {archive, "Wanko-v2"}};
  for (auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    auto r = import(c, path);
    ASSERT_EQ(r->status, 201) << r->body;
    json m = body_json(r);
    EXPECT_EQ(m["name"], name);
    // The model file lies directly under user-<id>/ for all three sources, so the archive's top
    // folder Wanko/ must not reappear in the path.
    std::string prefix = "/live2d/imported/user-" + m["id"].dump() + "/";
    EXPECT_EQ(m["model_path"], prefix + "Wanko.model3.json");
    EXPECT_EQ(m["source"], "path");
    auto tex = c.Get(prefix + "Wanko.1024/texture_00.png");
    ASSERT_EQ(tex->status, 200);
    EXPECT_EQ(tex->body, read_text(kSamples / "Wanko" / "Wanko.1024" / "texture_00.png"));
  }
  // Comparing rfind from position 0 with 0 is a prefix test. Any other name here would be a
  // working folder that an import left behind.
  for (auto& f : fs::directory_iterator(backend.server().workspace().data_dir() / "live2d" / "imported"))
    EXPECT_EQ(f.path().filename().string().rfind("user-", 0), 0u) << f.path();
  // A name given with the request wins over the folder's.
  auto named = post_json(c, "/models/imported", {{"name", " 小狗 "}, {"model_path", (kSamples / "Wanko").string()}});
  EXPECT_EQ(body_json(named)["name"], "小狗");
}

// `make` is a function so that files are created inside the running test, after the check for
// samples and in that test's own folder. `detail_part` needs to match only part of the refusal.
struct BadModel {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;  // returns the path to import
  const char* detail_part;
};

// Each case runs as a test of its own with a fresh backend, so the check that nothing is left
// cannot be disturbed by another case.
class ImportRefusal : public ::testing::TestWithParam<BadModel> {};

TEST_P(ImportRefusal, RefusesWhatTheStageCouldNotShowAndSaysWhy) {
  NEED_SAMPLES();
  TestBackend backend;
  auto c = backend.client();
  // The folder "in" does not exist yet; each maker creates what it needs, and the case with a
  // relative path ignores it.
  fs::path target = GetParam().make(backend.dir().path() / "in");
  auto r = import(c, target);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422) << r->body;
  EXPECT_NE(body_json(r)["detail"].get<std::string>().find(GetParam().detail_part), std::string::npos) << r->body;
  expect_nothing_left(backend, c);
}

// The braces make a JSON array with the one reference. The file it names is not created here, so
// callers must supply it if the case needs it to exist.
fs::path with_texture(const fs::path& dir, const std::string& ref) {
  fs::path m = copy_wanko(dir);
  json model = model3_of(m);
  model["FileReferences"]["Textures"] = {ref};
  write_file(m, model.dump());
  return m;
}

// `file` is relative to the model folder, and the path returned is the model3.json even when
// another file was damaged, so the import has to find the damage by following references.
fs::path damaged(const fs::path& dir, const std::string& file, const std::string& text) {
  fs::path m = copy_wanko(dir);
  write_file(m.parent_path() / file, text);
  return m;
}

// Packs an otherwise whole Wanko, so that only the added or dropped entry can cause the refusal.
// `drop` is the full name in the archive, including the Wanko/ prefix; left empty, it removes
// nothing.
fs::path zipped(const fs::path& dir, std::vector<ZipEntry> extra, const std::string& drop = "") {
  auto entries = entries_of(kSamples / "Wanko", "Wanko/");
  std::erase_if(entries, [&](const ZipEntry& e) { return !drop.empty() && e.name == drop; });
  entries.insert(entries.end(), extra.begin(), extra.end());
  fs::create_directories(dir);
  write_zip(dir / "model.zip", entries);
  return dir / "model.zip";
}

// Some cases depend on the order of checks. zip_path_too_long is 6 + 6000 + 5 = 6011 bytes, but
// also 3001 folders deep, so length must be tested before depth to give this message. zip_too_deep
// has Wanko plus 16 folders, 17 in all. zip_name_too_long has a name of 260 bytes in a path of
// only 266, so just the name limit applies. In zip_nested_dotdot two of the three ".." undo
// Wanko/a and the third leaves the archive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportRefusal,
    ::testing::Values(
        BadModel{"relative", [](const fs::path&) { return fs::path("Wanko/Wanko.model3.json"); }, "绝对路径"},
        BadModel{"missing", [](const fs::path& d) { return d / "none" / "X.model3.json"; }, "不存在"},
        BadModel{"not_model3", [](const fs::path& d) { return copy_wanko(d).parent_path() / "Wanko.moc3"; }, ".model3.json"},
        BadModel{"empty_folder", [](const fs::path& d) { fs::create_directories(d / "e"); return d / "e"; }, "找不到 .model3.json"},
        BadModel{"two_models", [](const fs::path& d) {
                   // Both copies are valid models, so the refusal comes from not knowing which one
                   // is meant.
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
                   // The link is created after this because the model folder exists only once the
                   // sample has been copied. The reference "tex.png" looks harmless as text, so
                   // the refusal requires following the link to where it ends.
                   fs::path m = with_texture(d, "tex.png");
                   fs::create_symlink(d / "secret.png", m.parent_path() / "tex.png");
                   return m;
                 }, "模型文件夹之外"},
        BadModel{"missing_texture", [](const fs::path& d) {
                   // The model3.json still lists the texture; unlike a missing motion or physics
                   // file, this refuses the import.
                   fs::path m = copy_wanko(d);
                   fs::remove(m.parent_path() / "Wanko.1024" / "texture_00.png");
                   return m;
                 }, "Wanko.1024/texture_00.png"},
        BadModel{"texture_not_png", [](const fs::path& d) { return damaged(d, "Wanko.1024/texture_00.png", "\x89PNG not really"); }, "无法解码"},
        BadModel{"too_few_textures", [](const fs::path& d) {
                   // The list is valid JSON and names no missing file; it is refused because it is
                   // shorter than the model needs.
                   fs::path m = copy_wanko(d);
                   json model = model3_of(m);
                   model["FileReferences"]["Textures"] = json::array();
                   write_file(m, model.dump());
                   return m;
                 }, "Textures"},
        BadModel{"newer_moc", [](const fs::path& d) {
                   fs::path m = copy_wanko(d);
                   std::string moc = read_text(m.parent_path() / "Wanko.moc3");
                   // Byte 4 holds the format version. The rest of the file is untouched, so the
                   // version alone must bring the refusal.
                   moc[4] = 6;
                   write_file(m.parent_path() / "Wanko.moc3", moc);
                   return m;
                 }, kRenRefusal},
        BadModel{"truncated_moc", [](const fs::path& d) {
                   fs::path m = copy_wanko(d);
                   // The first 4000 bytes, version included, stay as they were, so the file has to
                   // be recognised as incomplete and not as too new.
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
        BadModel{"zip_not_zip", [](const fs::path& d) { write_file(d / "x.zip", "PK not a zip"); return d / "x.zip"; }, "无法打开压缩包"},
        BadModel{"texture_side_over_limit", [](const fs::path& d) { return with_textures(d, {{16384, 16384}}); }, "贴图“textures/texture_0.png”的尺寸为 16384 × 16384，超过了单张贴图 8192 × 8192 的上限"},
        BadModel{"textures_over_budget", [](const fs::path& d) { return with_textures(d, four_pages_and({1, 1})); }, "模型的贴图合计 6710.9 万像素，超过了每个模型 6710.8 万像素的上限（相当于 4 张 4096 × 4096 的贴图）"},
        BadModel{"zip_too_deep", [](const fs::path& d) { return zipped(d, {{"Wanko/" + repeat("d/", 16) + "x.txt", "x"}}); }, "路径过深（超过 16 层）"},
        BadModel{"zip_path_too_long", [](const fs::path& d) { return zipped(d, {{"Wanko/" + repeat("d/", 3000) + "x.txt", "x"}}); }, "路径过长（超过 1024 字节）"},
        BadModel{"zip_name_too_long", [](const fs::path& d) { return zipped(d, {{"Wanko/" + std::string(256, 'n') + ".png", "x"}}); }, "名字过长（超过 255 字节）"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the unpacker directly with tiny limits, which avoids building huge archives to reach the
// real ones.
TEST(ZipLimits, RefusesArchivesWithTooManyEntriesOrTooManyBytes) {
  TempDir dir;
  write_zip(dir / "many.zip", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  write_zip(dir / "big.zip", {{"a", std::string(3000, 'x')}});
  struct Case {
    const char* archive;
    ZipLimits limits;
    const char* detail_part;
  };
  // The limits are bytes, then entries. The first archive has 3 entries against 2 and the second
  // 3000 bytes against 1000. Since 3000 equal letters compress to far less than 1000 bytes, the
  // limit has to count unpacked bytes.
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
  // The constructor throws after unpacking, and C++ runs no destructor for an object that was
  // never completed, so the clean-up cannot rest on ImportSource's own destructor.
  EXPECT_THROW(ImportSource(dir / "many.zip", scratch), ApiError);  // no model inside
  // is_empty throws on a missing path, so the scratch folder itself must still exist with nothing
  // in it.
  EXPECT_TRUE(fs::is_empty(scratch));
}

TEST(TextureBudget, IsHeldAgainstTheHeadersBeforeAnythingIsDecoded) {
  using common::kMaxTextureSide;
  struct Case {
    const char* name;
    Sizes sizes;
    const char* refusal;  // part of the detail; nullptr: within the budget
  };
  // The largest side squared, 8192 × 8192, is 67,108,864 pixels, exactly the budget, so that page
  // passes alone. 1 × 8193 is refused although it has few pixels: the side limit stands apart from
  // the total. The last size has about 2^62 pixels, which would overflow 32-bit arithmetic.
  const Case cases[] = {
      {"four 4096 pages: the whole budget", kFourPages, nullptr},
      {"one page at the largest side", {{kMaxTextureSide, kMaxTextureSide}}, nullptr},
      {"a long strip", {{kMaxTextureSide, 1}}, nullptr},
      {"one pixel over the budget", four_pages_and({1, 1}), "超过了每个模型 6710.8 万像素的上限"},
      {"a side one over the limit", {{1, kMaxTextureSide + 1}}, "1 × 8193"},
      {"16384 square in a few bytes", {{16384, 16384}}, "16384 × 16384"},
      {"the largest size a PNG can declare", {{0x7fffffff, 0x7fffffff}}, "2147483647 × 2147483647"},
  };
  TempDir dir;
  int n = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets its own folder because the texture names start again at texture_0.png.
    fs::path folder = dir / std::to_string(n++);
    auto names = write_textures(folder, k.sizes);
    if (!k.refusal) {
      EXPECT_NO_THROW(check_texture_budget(folder, names));
      continue;
    }
    try {
      check_texture_budget(folder, names);
      ADD_FAILURE() << "accepted";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status, 422);
      EXPECT_NE(std::string(e.what()).find(k.refusal), std::string::npos) << e.what();
    }
  }
  // What does not start as a PNG does is no texture, whatever it claims.
  write_file(dir / "jpeg.png", "\xff\xd8\xff\xe0 JFIF");
  // A width of zero is no size, even in a well-formed header.
  write_file(dir / "zero.png", png_header(0, 16));
  // 16 bytes of prefix and 4 of width make 20, so the file ends just before the height.
  write_file(dir / "short.png", png_header(16, 16).substr(0, 20));
  // The two functions report differently: png_size returns nothing, while check_texture_budget
  // turns the same finding into an ApiError.
  for (const char* name : {"jpeg.png", "zero.png", "short.png", "absent.png"}) {
    EXPECT_FALSE(png_size(dir / name)) << name;
    EXPECT_THROW(check_texture_budget(dir.path(), {name}), ApiError) << name;
  }
}

TEST(TextureBudget, ReadsTheSizeARealTextureDecodesTo) {
  NEED_SAMPLES();
  // Ties the header reading to a real texture, since the other sizes come from headers these tests
  // build themselves.
  auto size = png_size(kSamples / "Wanko" / "Wanko.1024" / "texture_00.png");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1024u);
  EXPECT_EQ(size->height, 1024u);
}

// A preview is drawn after the model is stored: when it fails, the import still answers with the
// model, and says the picture is missing.
TEST(ImportPreview, APictureThatFailsAfterTheModelIsStoredIsAWarning) {
  NEED_SAMPLES();
  struct Case {
    const char* name;
    PreviewRenderer render;
  };
  // Covers the ways a renderer can fail: an ordinary exception, memory running out, and a plain
  // false with a reason. All must lead to the same answer.
  const Case cases[] = {
      {"renderer throws", [](auto&&...) -> bool { throw std::runtime_error("rasterizer fault"); }},
      {"renderer runs out of memory", [](auto&&...) -> bool { throw std::bad_alloc(); }},
      {"renderer refuses", [](const fs::path&, const fs::path&, int, int, std::string* error) {
         *error = "shows nothing";
         return false;
       }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerSeams seams;
    seams.preview_renderer = k.render;
    TestBackend backend({}, seams);
    auto c = backend.client();
    auto r = import(c, kSamples / "Wanko");
    ASSERT_EQ(r->status, 201) << r->body;
    json m = body_json(r);
    // Comparing the whole array shows that this is the only warning and that the renderer's own
    // reason is not passed on to the user.
    EXPECT_EQ(m["warnings"], json::array({"无法生成预览图，卡片上将显示模型名称。"}));
    EXPECT_EQ(body_json(c.Get("/models/imported")).size(), 1u);
    EXPECT_EQ(c.Get(m["model_path"].get<std::string>())->status, 200);
    // The model file is served while its picture is not, so clients must cope with a missing
    // preview.
    EXPECT_EQ(c.Get("/model-previews/imported/" + m["id"].dump() + ".png")->status, 404);
  }
}

// The renderer decodes every texture of a model at once: one over the budget is never handed to it.
TEST(PreviewBudget, AModelOverTheTextureBudgetIsNotDrawn) {
  NEED_SAMPLES();
  // Declared before the backend, because the renderer below holds a reference to it for as long as
  // the backend lives.
  std::vector<fs::path> drawn;
  ServerSeams seams;
  // It draws nothing even when called, so both previews answer 404 and only the recorded paths
  // tell a model that was held back from one that was tried.
  seams.preview_renderer = [&](const fs::path& model3, const fs::path&, int, int, std::string*) {
    drawn.push_back(model3);
    return false;
  };
  TestBackend backend(
      [](Options& o) {
        // The catalog is filled while the options are being set, so that both models are there
        // when the backend starts.
        copy_wanko(o.catalog_dir);
        fs::copy(kSamples / "Wanko", o.catalog_dir / "Big", fs::copy_options::recursive);
        fs::path big = o.catalog_dir / "Big" / "Wanko.model3.json";
        json model = model3_of(big);
        // Five pages of 4096 × 4096 make 83,886,080 pixels against 67,108,864. Each side is within
        // its own limit, so only the total can hold this model back.
        model["FileReferences"]["Textures"] = write_textures(big.parent_path(), four_pages_and({4096, 4096}));
        write_file(big, model.dump());
      },
      seams);
  auto c = backend.client();
  // Big is asked for first, so that the empty list below can only be about it.
  EXPECT_EQ(c.Get("/model-previews/builtin/big.png")->status, 404);
  EXPECT_TRUE(drawn.empty());
  EXPECT_EQ(c.Get("/model-previews/builtin/wanko.png")->status, 404);  // this renderer draws nothing
  EXPECT_EQ(drawn.size(), 1u);
}

// An import holds the data folder as a move does: a move asked for while an archive lies unpacked
// waits for the import, so the archive is never unpacked into a folder being moved away.
TEST(ImportDuringMove, TheMoveWaitsForTheImport) {
  NEED_SAMPLES();
  TempDir elsewhere;
  const fs::path target = elsewhere / "data";
  // The hook must be handed over before the backend exists, so it reaches the backend through this
  // pointer, set before the import begins.
  TestBackend* running = nullptr;
  std::thread mover;
  std::promise<int> moved;
  std::future<int> move_status = moved.get_future();
  ServerSeams seams;
  seams.import_hook = [&](std::string_view step) {
    // The joinable() test starts the move only once, even if the step were reported again.
    if (step != "opened" || mover.joinable()) return;
    mover = std::thread([&] {
      // The mover uses a client of its own, because the test's client is busy waiting for the
      // import.
      auto c = running->client();
      auto r = post_json(c, "/data-dir", {{"data_dir", target.string()}, {"migrate_existing", true}});
      // A request without a response gives 0, so the future is still filled and the final check
      // fails instead of hanging.
      moved.set_value(r ? r->status : 0);
    });
    // Time enough for the move to run now, were it not held back.
    move_status.wait_for(std::chrono::seconds(2));
  };
  TestBackend backend({}, seams);
  running = &backend;
  fs::path archive = backend.dir() / "Wanko.zip";
  write_zip(archive, entries_of(kSamples / "Wanko", "Wanko/"));
  auto c = backend.client();
  auto r = import(c, archive);
  ASSERT_TRUE(mover.joinable());
  // Joined before the next ASSERT, which may leave the test: destroying a thread that is still
  // joinable ends the whole process.
  mover.join();
  ASSERT_EQ(r->status, 201) << r->body;
  EXPECT_EQ(move_status.get(), 200);
  EXPECT_EQ(body_json(c.Get("/data-dir"))["data_dir"], target.string());
  // The path returned before the move still works after it, so it does not depend on where the
  // data folder lies.
  EXPECT_EQ(c.Get(body_json(r)["model_path"].get<std::string>())->status, 200);
  // The model came along, and nothing of the archive was left, here or there.
  std::vector<std::string> in_target;
  for (auto& e : fs::directory_iterator(target / "live2d" / "imported")) in_target.push_back(e.path().filename().string());
  // An exact list: a leftover scratch folder brought along by the move would fail it.
  EXPECT_EQ(in_target, std::vector<std::string>{"user-1"});
  EXPECT_FALSE(fs::exists(backend.options().home / "live2d"));
}

// Scratch folders a crash left behind go when the backend starts, however deep: deeper than the
// number of files the process may hold open, which defeats a removal that opens one per level.
TEST(ImportScratch, FoldersLeftByACrashAreRemovedAtStart) {
  TempDir dir;
  fs::path imported = dir / "home" / "live2d" / "imported";
  fs::path deep = imported / ".unpack-0123456789ab";
  // 600 levels are well over the 200 open files allowed below, yet the path stays at roughly 1200
  // bytes, within what Linux accepts for a single path.
  for (int i = 0; i < 600; ++i) deep /= "d";
  write_file(deep / "x.txt", "x");
  write_file(imported / ".staging-0123456789ab" / "Wanko.model3.json", "{}");
  write_file(imported / "user-1" / "Wanko.model3.json", "{}");
  // The name begins like a scratch folder but lies inside a model's folder, so the clean-up must
  // look only at the direct children of `imported`.
  write_file(imported / "user-1" / ".unpack-notes.txt", "a model's own file");

  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit few = before;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
  // without privileges.
  few.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  std::unique_ptr<TestBackend> backend;
  // Exceptions are caught so that the limit is restored on every path; a failed start then shows
  // as the null pointer asserted below.
  try {
    backend = std::make_unique<TestBackend>([&](Options& o) { o.home = dir / "home"; });
  } catch (...) {
  }
  // Restored before the ASSERT and the directory walk, as the limit applies to the whole process
  // and would carry over into later tests.
  setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(backend);

  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(imported)) left.push_back(fs::relative(e.path(), imported).string());
  // Directory iteration has no fixed order, so the names are sorted before being compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"user-1", "user-1/.unpack-notes.txt", "user-1/Wanko.model3.json"}));
}

TEST(ImportWarnings, AMissingOptionalFileIsAWarningAndLeftOutOfTheCopy) {
  NEED_SAMPLES();
  TestBackend backend;
  auto c = backend.client();
  fs::path m = copy_wanko(backend.dir() / "in");
  // The model3.json still refers to both removed files, one through Physics and one in the Idle
  // motions.
  fs::remove(m.parent_path() / "Wanko.physics3.json");
  fs::remove(m.parent_path() / "motions" / "idle_03.motion3.json");
  auto r = import(c, m);
  ASSERT_EQ(r->status, 201) << r->body;
  json body = body_json(r);
  std::string warnings = body["warnings"].dump();
  EXPECT_NE(warnings.find("Wanko.physics3.json"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("idle_03.motion3.json"), std::string::npos) << warnings;
  json copied = json::parse(c.Get(body["model_path"].get<std::string>())->body);
  // The copy's model3.json is rewritten without the reference, so that the stage does not ask for
  // a file that is not there.
  EXPECT_FALSE(copied["FileReferences"].contains("Physics"));
  // Only the missing motion's entry goes; the other two in the group stay.
  EXPECT_EQ(copied["FileReferences"]["Motions"]["Idle"].size(), 2u);
  // Parts unrelated to the missing files must come through the rewriting unchanged.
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
  // The name is trimmed before it is judged, so a single space counts as empty.
  EXPECT_EQ(c.Patch(url, json{{"name", " "}}.dump(), "application/json")->status, 422);
  EXPECT_EQ(c.Patch(url, json{{"name", std::string(65, 'a')}}.dump(), "application/json")->status, 422);
  EXPECT_EQ(c.Patch("/models/imported/999", json{{"name", "x"}}.dump(), "application/json")->status, 404);

  // The companion refers to the model by "imported:" and its id, which is the link that deletion
  // has to undo.
  json companion = {{"name", "小春"}, {"character_type", "imported:" + id}, {"personality_tags", json::array()},
                    {"interaction_mode", "daily"}};
  json created = body_json(post_json(c, "/companions", companion));
  ASSERT_EQ(created["character_type"], "imported:" + id);
  fs::path data = backend.server().workspace().data_dir();
  // Checked before the deletion, so that the picture's absence afterwards proves it was removed
  // and not that it was never drawn.
  ASSERT_TRUE(fs::exists(data / "previews" / ("imported-" + id + ".png")));

  auto deleted = c.Delete(url);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  // The answer lists the ids of the companions that lost their model, so a client knows which ones
  // to refresh.
  EXPECT_EQ(body_json(deleted)["companions_reset"], json::array({created["id"]}));
  EXPECT_EQ(body_json(c.Get("/models/imported")), json::array());
  EXPECT_FALSE(fs::exists(data / "live2d" / "imported" / ("user-" + id)));
  EXPECT_FALSE(fs::exists(data / "previews" / ("imported-" + id + ".png")));
  EXPECT_EQ(c.Get(m["model_path"].get<std::string>())->status, 404);
  // The companion itself survives and falls back to a built-in character, leaving no reference to
  // the deleted id.
  EXPECT_EQ(body_json(c.Get("/companions"))[0]["character_type"], "mao_pro_zh");
  EXPECT_EQ(c.Delete(url)->status, 404);
  // An id that is not a number is treated as an unknown model, not as invalid input.
  EXPECT_EQ(c.Delete("/models/imported/abc")->status, 404);
}

}  // namespace
}  // namespace nuvolet::backend
