/*
 * Checks the packed asset table and the lookup that serves pages from it. Most tests use a table
 * packed from the fixture directory and compare what is served with the files on disk; the last
 * one builds its entries by hand to see how damaged ones are treated.
 */
#include "nuvolet/assets.hpp"

#include <fstream>
#include <sstream>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace nuvolet {
namespace testing {
AssetTable fixture_assets();  // packed from fixtures/asset-root by nuvolet-asset-pack
}

namespace {

// Reads in binary mode so that the comparison is byte for byte. A missing file also reads as an
// empty string.
std::string fixture_file(const std::string& relative) {
  std::ifstream in(std::string(NUVOLET_FIXTURE_ROOT) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AssetTable, PackerWritesEveryFileSortedByPath) {
  const AssetTable table = testing::fixture_assets();
  ASSERT_EQ(table.size(), 7u);
  // Strictly less, so a path that appears twice fails as well as a wrong order.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  EXPECT_EQ(table.front().path, "/about.html");
}

// The order under test is the exact path, then the path with ".html", then with "/index.html", and
// last the main document. The cases also show that the query and fragment are cut off and percent
// escapes decoded before the search.
TEST(AssetLookup, FallsBackThroughHtmlAndIndexToTheDocument) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "/index.html"},
      {"/about.html", "/about.html"},
      {"/about", "/about.html"},                     // path + ".html"
      {"/docs", "/docs/index.html"},                 // path + "/index.html"
      {"/docs/", "/index.html"},                     // "/docs//index.html" is not in the table
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/missing/page", "/index.html"},              // in none of its three forms
      {"/live2d/m/model.bin", "/live2d/m/model.bin"},
      {"/assets/app-3f9a.js?v=2#top", "/assets/app-3f9a.js"},
      {"/docs/with%20space.txt", "/docs/with space.txt"},
      {"/ABOUT.html", "/index.html"},                // paths are case-sensitive
  };
  for (const auto& [request, served] : cases) {
    SCOPED_TRACE(request);
    const auto asset = lookup_asset(testing::fixture_assets(), request);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->path, served);
  }
}

// The empty stylesheet is included because an asset of zero bytes must still be found and served,
// not mistaken for a missing one.
TEST(AssetLookup, ServesTheDecompressedBytesWithTheirContentType) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/index.html", "index.html", "text/html"},
      {"/assets/app-3f9a.js", "assets/app-3f9a.js", "text/javascript"},
      {"/live2d/m/model.bin", "live2d/m/model.bin", "application/octet-stream"},
      {"/assets/empty.css", "assets/empty.css", "text/css"},
  };
  for (const auto& [request, file, type] : cases) {
    SCOPED_TRACE(request);
    const auto asset = lookup_asset(testing::fixture_assets(), request);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->body, fixture_file(file));
    EXPECT_EQ(asset->content_type, type);
  }
  // The entry itself is examined here: its size is that of the unpacked file, and the smaller
  // compressed_size shows that the stored bytes really are packed.
  const AssetEntry* moc = find_asset_entry(testing::fixture_assets(), "/live2d/m/model.bin");
  ASSERT_NE(moc, nullptr);
  EXPECT_EQ(moc->size, 25000u);
  EXPECT_LT(moc->compressed_size, moc->size);
}

TEST(AssetLookup, ContentTypeComesFromTheExtension) {
  // "/a/b.JS" shows that the case of an extension is ignored, unlike that of a path.
  // "/dir.d/noext" shows that a dot in a directory name starts no extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},      {"/a/b.JS", "text/javascript"},        {"/x.json", "application/json"},
      {"/m.moc3", "application/octet-stream"}, {"/core.wasm", "application/wasm"}, {"/t.png", "image/png"},
      {"/s.css", "text/css"},            {"/i.svg", "image/svg+xml"},           {"/f.woff2", "font/woff2"},
      {"/p.jpg", "image/jpeg"},          {"/noext", "application/octet-stream"}, {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(AssetLookup, EmptyTableOrDamagedEntryServesNothing) {
  EXPECT_FALSE(lookup_asset(AssetTable{}, "/index.html").has_value());

  const std::string text = "<p>hello</p>";
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // Goes in as the room available and comes out as the length written, so the tail of packed
  // beyond size is not part of the stream.
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(packed.data())));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(packed.data());
  const AssetEntry good[] = {{"/index.html", bytes, size, text.size()}};
  // The intact entry comes first as a control, so that the failures below can be blamed on the
  // damage alone. The unknown path reaches it through the fallback to the main document.
  EXPECT_EQ(lookup_asset(good, "/anything")->body, text);
  // The stream is whole but unpacks to 12 bytes where the entry declares 13; the mismatch must
  // serve nothing rather than a body of another length.
  const AssetEntry wrong_size[] = {{"/index.html", bytes, size, text.size() + 1}};
  EXPECT_FALSE(lookup_asset(wrong_size, "/index.html").has_value());
  // Half of the stream with the right declared size: an incomplete unpacking must not be served
  // either.
  const AssetEntry truncated[] = {{"/index.html", bytes, size / 2, text.size()}};
  EXPECT_FALSE(lookup_asset(truncated, "/index.html").has_value());
}

}  // namespace
}  // namespace nuvolet
