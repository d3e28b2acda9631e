/*
 * Unpacks a .zip into a folder in two passes over one open libzip handle. The first pass turns
 * each entry name into checked segments, refuses links, encryption and oversized claims, and
 * collects the targets without touching the disk. The second creates folders and copies file
 * contents in blocks, counting the bytes that really come out. Refusals in either pass leave as
 * ApiError 422, and the smart pointers release the libzip handles on the way out.
 */
#include "models/zip_archive.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/validation.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;

namespace {

// Discarding frees the handle without trying to write an archive back, which suits one opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

[[noreturn]] void refuse(const std::string& text) { throw ApiError(422, text); }

constexpr size_t kMaxSegmentBytes = 255;  // NAME_MAX of the common Linux file systems
constexpr size_t kShownNameBytes = 120;

// An entry's name as a refusal quotes it: a long one cut short (at a character boundary).
std::string shown(const std::string& name) {
  if (name.size() <= kShownNameBytes) return name;
  // The name is longer than 120 bytes here, so name[end] exists. With one ASCII letter followed by
  // three-byte characters, bytes 120 and 119 are continuations, so the cut moves back to 118,
  // where a character starts.
  size_t end = kShownNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end) + "…";
}

// The entry's path split into segments, or a refusal when it would leave the target folder or
// is too deep or too long to unpack and remove again.
std::vector<std::string> safe_segments(const std::string& name, const ZipLimits& limits) {
  if (name.empty()) refuse("压缩包中有一个没有名字的条目，无法解压。");
  // Checked before the other refusals, since several below quote the name uncut.
  if (name.size() > limits.max_path_bytes)
    refuse("压缩包中的条目“" + shown(name) + "”路径过长（超过 " + std::to_string(limits.max_path_bytes) +
           " 字节），已拒绝导入。");
  // Backslashes count as separators, so "a\..\b" meets the same ".." check as "a/../b".
  std::string n = name;
  for (auto& c : n)
    if (c == '\\') c = '/';
  if (n.front() == '/') refuse("压缩包中的条目“" + name + "”使用了绝对路径，已拒绝导入。");
  if (n.size() >= 2 && n[1] == ':') refuse("压缩包中的条目“" + name + "”使用了绝对路径，已拒绝导入。");
  if (n.find('\0') != std::string::npos) refuse("压缩包中的条目“" + name + "”名字无效。");
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= n.size()) {
    size_t slash = n.find('/', start);
    if (slash == std::string::npos) slash = n.size();
    std::string seg = n.substr(start, slash - start);
    if (seg == "..") refuse("压缩包中的条目“" + name + "”指向压缩包之外（含有 ..），已拒绝导入。");
    if (seg.size() > kMaxSegmentBytes)
      refuse("压缩包中的条目“" + shown(name) + "”名字过长（超过 " + std::to_string(kMaxSegmentBytes) + " 字节），已拒绝导入。");
    // Empty and "." segments vanish: "a//./b/" yields a and b.
    if (!seg.empty() && seg != ".") segments.push_back(seg);
    if (segments.size() > limits.max_depth)
      refuse("压缩包中的条目“" + shown(name) + "”路径过深（超过 " + std::to_string(limits.max_depth) +
             " 层），已拒绝导入。");
    start = slash + 1;
  }
  return segments;
}

// For entries made on Unix, the high 16 bits of the attributes hold the file mode: 0xA1FF0000
// shifts to 0xA1FF, whose type bits 0xA000 mean a symbolic link.
bool is_link(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

}  // namespace

void extract_zip(const fs::path& archive, const fs::path& dest, const ZipLimits& limits) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!z) refuse("无法打开压缩包，文件可能已损坏或不是 .zip 格式。");
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0) refuse("无法读取压缩包的目录。");
  if (count > limits.max_entries)
    refuse("压缩包中的条目过多（" + std::to_string(count) + " 个，最多 " + std::to_string(limits.max_entries) + " 个）。");

  // First pass: every name and kind is checked before anything is written.
  struct Entry {
    zip_uint64_t index;
    fs::path target;
    bool directory;
  };
  std::vector<Entry> entries;
  uint64_t claimed = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) refuse("无法读取压缩包的目录。");
    std::string name = st.name;
    auto segments = safe_segments(name, limits);
    if (is_link(z.get(), i)) refuse("压缩包中的条目“" + name + "”是链接，出于安全考虑不支持。");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      refuse("压缩包已加密，请先解压后再导入文件夹。");
    // An early refusal by declared sizes; an entry may declare none, so the second pass counts
    // again.
    if (st.valid & ZIP_STAT_SIZE) claimed += st.size;
    if (claimed > limits.max_total_bytes)
      refuse("压缩包解压后过大（超过 " + std::to_string(limits.max_total_bytes >> 20) + " MB）。");
    // An entry such as "./" names the target folder itself and needs nothing created.
    if (segments.empty()) continue;
    fs::path target = dest;
    for (auto& s : segments) target /= s;
    // The raw name is asked, because splitting has dropped the trailing separator that marks a
    // folder.
    entries.push_back({i, target, name.back() == '/' || name.back() == '\\'});
  }

  uint64_t written = 0;
  std::vector<char> buffer(1 << 16);
  for (auto& e : entries) {
    if (e.directory) {
      fs::create_directories(e.target);
      continue;
    }
    // An archive may list a file without an entry for its folder.
    fs::create_directories(e.target.parent_path());
    // Repeated folder entries pass above; only a file whose path is already taken is refused.
    if (fs::exists(fs::symlink_status(e.target))) refuse("压缩包中有重复的条目“" + e.target.filename().string() + "”。");
    std::unique_ptr<zip_file_t, EntryCloser> in(zip_fopen_index(z.get(), e.index, 0));
    if (!in) refuse("压缩包中的文件“" + e.target.filename().string() + "”无法读取。");
    std::ofstream out(e.target, std::ios::binary | std::ios::trunc);
    for (;;) {
      zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) refuse("压缩包中的文件“" + e.target.filename().string() + "”已损坏。");
      if (n == 0) break;
      written += static_cast<uint64_t>(n);
      // Tested before the block is written, so the files never receive more than the limit in
      // total.
      if (written > limits.max_total_bytes)
        refuse("压缩包解压后过大（超过 " + std::to_string(limits.max_total_bytes >> 20) + " MB）。");
      out.write(buffer.data(), n);
    }
    if (!out) throw std::runtime_error("could not write " + e.target.string());
  }
}

}  // namespace nuvolet::backend
