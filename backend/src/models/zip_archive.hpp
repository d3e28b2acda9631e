// Unpacking .zip archives the user hands in (libzip), refusing anything that could write outside
// the target folder or fill the disk.
#pragma once
#include <cstdint>
#include <filesystem>

namespace nuvolet::backend {

struct ZipLimits {
  uint64_t max_total_bytes = uint64_t{1} << 30;  // unpacked size of all entries together
  int64_t max_entries = 5000;
  // An entry's path: its folders and file together, and its length in bytes. Models are a few
  // levels deep; a tree of thousands defeats removal (one open folder per level) and moves.
  size_t max_depth = 16;
  size_t max_path_bytes = 1024;
};

// Unpacks `archive` into `dest`, an empty folder. Refuses (ApiError 422, a sentence naming the
// cause) an archive that does not open, is encrypted, holds an entry with an absolute path, a
// ".." segment, a drive letter or a symbolic link, names one file twice, or exceeds the limits
// (counted on the bytes actually written, not only on the sizes the archive claims; a path too
// deep or too long, or a name longer than the file system's 255 bytes). On a
// refusal `dest` may hold part of the archive; the caller removes it.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest, const ZipLimits& limits = {});

}  // namespace nuvolet::backend
