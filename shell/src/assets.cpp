/*
 * Answers a request path with a file from a table of Brotli-compressed entries. The path is
 * stripped of query and fragment, percent-decoded and tried under a few names by binary search;
 * the entry found is decompressed whole and paired with a content type drawn from its extension. A
 * path that matches nothing gets the index page, so a wrong path does not show up as a failure. No
 * state is kept between calls, but the table must be sorted by path.
 */
#include "nuvolet/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

namespace nuvolet {
namespace {

// Keys are lower case with their dot, as content_type_for compares them; the array's size must
// grow with a new row.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kContentTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".wasm", "application/wasm"},
    {".moc3", "application/octet-stream"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".txt", "text/plain"},
    {".wav", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
}};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A malformed or cut-off escape is copied as it stands: "%41" becomes "A", while "%4" and
    // "%zz" stay unchanged.
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::optional<Asset> serve(const AssetEntry& entry) {
  auto body = decompress_entry(entry);
  if (!body) return std::nullopt;
  // The type follows the entry's path, not the request's, so "/about" answered by "/about.html" is
  // text/html.
  return Asset{entry.path, content_type_for(entry.path), std::move(*body)};
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  // Looks for the dot in the last segment only, so "/v1.2/readme" has no extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : kContentTypes) {
    if (known == ext) return type;
  }
  return "application/octet-stream";
}

const AssetEntry* find_asset_entry(AssetTable table, std::string_view path) {
  const auto it = std::lower_bound(table.begin(), table.end(), path,
                                   [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> decompress_entry(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  std::size_t decoded = entry.size;
  // `decoded` goes in as the room in `out` and comes back as the bytes written; a size other than
  // the entry's counts as failure.
  const auto result = BrotliDecoderDecompress(entry.compressed_size, entry.compressed, &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
  return out;
}

std::optional<Asset> lookup_asset(AssetTable table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Cut before decoding, so an escaped "%3F" stays part of the name.
  if (const auto cut = raw.find_first_of("?#"); cut != std::string_view::npos) raw = raw.substr(0, cut);
  std::string path = percent_decode(raw);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    // The first match decides: if it cannot be decompressed the answer is nullopt, with no further
    // name tried.
    if (const AssetEntry* entry = find_asset_entry(table, candidate)) return serve(*entry);
  }
  if (const AssetEntry* entry = find_asset_entry(table, "/index.html")) return serve(*entry);
  return std::nullopt;
}

}  // namespace nuvolet
