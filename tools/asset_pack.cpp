// nuvolet-asset-pack: packs every file under a folder into the shell's built-in asset table.
//
//   nuvolet-asset-pack --root DIR --cpp OUT.cpp --blob OUT.bin [--function NAME] [--cache DIR]
//
// Each file becomes one entry, keyed by its path below DIR with a leading "/" and compressed with
// brotli. The compressed streams are concatenated into OUT.bin, which OUT.cpp embeds with the
// assembler's .incbin; OUT.cpp holds the sorted table and NAME() (default nuvolet::builtin_assets)
// returning it. Both outputs are rewritten only when their content changes, so an unchanged asset
// root costs no recompilation. --cache keeps compressed streams by content, so an unchanged file is
// not compressed again.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path root, cpp, blob, cache;
  std::string function = "nuvolet::builtin_assets";
};

struct Entry {
  std::string path;  // "/index.html"
  std::size_t offset = 0, compressed_size = 0, size = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "nuvolet-asset-pack: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) die("cannot read " + path.string());
  return std::move(out).str();
}

bool file_equals(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != content.size()) return false;
  return read_file(path) == content;
}

// Writes through a temporary file and a rename; leaves an identical file untouched.
void write_if_changed(const fs::path& path, std::string_view content) {
  if (file_equals(path, content)) return;
  fs::create_directories(path.parent_path());
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) die("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 0xcbf29ce484222325ULL) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string compress(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  // Quality 11 for text; already-compressed data barely shrinks, so it gets a quicker setting.
  const int quality = data.size() > (1u << 20) ? 9 : BROTLI_MAX_QUALITY;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string cache_name(std::string_view data) {
  return hex64(fnv1a(data)) + "-" + std::to_string(data.size()) + ".br";
}

std::string compress_cached(std::string_view data, const fs::path& cache) {
  if (cache.empty()) return compress(data);
  const fs::path entry = cache / cache_name(data);
  std::error_code ec;
  if (fs::is_regular_file(entry, ec)) return read_file(entry);
  std::string packed = compress(data);
  write_if_changed(entry, packed);
  return packed;
}

// A C++ string literal holding exactly these bytes.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// The blob's path, written into an assembler string inside a C++ string literal.
std::string asm_path(const fs::path& path) {
  const std::string text = path.string();
  if (text.find_first_of("\"\\\n") != std::string::npos) die("unsupported character in path " + text);
  return text;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) die("missing value after " + std::string(arg));
    const char* value = argv[++i];
    if (arg == "--root") o.root = value;
    else if (arg == "--cpp") o.cpp = value;
    else if (arg == "--blob") o.blob = value;
    else if (arg == "--cache") o.cache = value;
    else if (arg == "--function") o.function = value;
    else die("unknown option " + std::string(arg));
  }
  if (o.root.empty() || o.cpp.empty() || o.blob.empty()) {
    die("usage: nuvolet-asset-pack --root DIR --cpp OUT.cpp --blob OUT.bin [--function NAME] [--cache DIR]");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  std::error_code ec;
  if (!fs::is_directory(options.root, ec)) die("no asset root at " + options.root.string());

  std::vector<std::pair<std::string, fs::path>> files;
  for (auto it = fs::recursive_directory_iterator(options.root, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::string key = "/" + fs::relative(it->path(), options.root).generic_string();
    files.emplace_back(std::move(key), it->path());
  }
  std::sort(files.begin(), files.end());  // byte order, as the lookup's binary search expects

  std::string blob;
  std::vector<Entry> entries;
  std::vector<std::string> used_cache_names;
  for (const auto& [key, path] : files) {
    const std::string data = read_file(path);
    const std::string packed = compress_cached(data, options.cache);
    used_cache_names.push_back(cache_name(data));
    entries.push_back({key, blob.size(), packed.size(), data.size()});
    blob += packed;
  }
  // Drop cached streams of files that are no longer in the asset root.
  if (!options.cache.empty() && fs::is_directory(options.cache, ec)) {
    std::sort(used_cache_names.begin(), used_cache_names.end());
    for (const auto& item : fs::directory_iterator(options.cache)) {
      const std::string name = item.path().filename().string();
      if (name.ends_with(".br") && !std::binary_search(used_cache_names.begin(), used_cache_names.end(), name)) {
        fs::remove(item.path(), ec);
      }
    }
  }
  const fs::path blob_path = fs::absolute(options.blob);
  write_if_changed(blob_path, blob);

  // The function name "a::b::f" is declared in namespace a::b.
  std::string ns, fn = options.function;
  if (const auto cut = fn.rfind("::"); cut != std::string::npos) {
    ns = fn.substr(0, cut);
    fn = fn.substr(cut + 2);
  }
  const std::string symbol = "nuvolet_asset_blob_" + hex64(fnv1a(options.function));

  std::ostringstream cpp;
  cpp << "// Generated by nuvolet-asset-pack from " << options.root.generic_string() << "; do not edit.\n"
      << "// " << entries.size() << " entries, " << blob.size() << " compressed bytes, blob "
      << hex64(fnv1a(blob)) << "\n"
      << "#include \"nuvolet/assets.hpp\"\n\n"
      << "__asm__(\".section .rodata." << symbol << ",\\\"a\\\",@progbits\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \".globl " << symbol << "\\n\"\n"
      << "        \".hidden " << symbol << "\\n\"\n"
      << "        \"" << symbol << ":\\n\"\n"
      << "        \".incbin \\\"" << asm_path(blob_path) << "\\\"\\n\"\n"
      << "        \".byte 0\\n\"\n"
      << "        \".previous\\n\");\n\n"
      << "extern \"C\" const std::uint8_t " << symbol << "[];\n\n"
      << (ns.empty() ? "" : "namespace " + ns + " {\n\n")
      << "namespace {\n"
      << "const ::nuvolet::AssetEntry kEntries[] = {\n";
  for (const Entry& e : entries) {
    cpp << "    {" << literal(e.path) << ", " << symbol << " + " << e.offset << ", " << e.compressed_size << ", "
        << e.size << "},\n";
  }
  if (entries.empty()) cpp << "    {\"\", nullptr, 0, 0},\n";
  cpp << "};\n"
      << "}  // namespace\n\n"
      << "::nuvolet::AssetTable " << fn << "() { return {kEntries, " << entries.size() << "}; }\n"
      << (ns.empty() ? "" : "\n}  // namespace " + ns + "\n");
  write_if_changed(options.cpp, cpp.str());
  std::cout << "nuvolet-asset-pack: " << entries.size() << " entries, " << blob.size() << " bytes\n";
  return 0;
}
