/*
 * Finds test inputs under two directories, each taken from an environment variable or else from a
 * path compiled in as a macro, and reads plain or gzip files whole into memory.
 */
#include "test_support.hpp"

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace l2d::test {

namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? v : fallback;
}
}  // namespace

std::string samples_dir() { return env_or("NUVOLET_LIVE2D_SAMPLES", L2D_SAMPLES_DIR); }
std::string golden_dir() { return env_or("NUVOLET_LIVE2D_GOLDEN", L2D_GOLDEN_DIR); }

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> read_gzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // gzread answers 0 at the end of the data and a negative number on an error, so text decoded
  // before an error is dropped, not returned in part.
  const bool ok = n == 0;
  gzclose(f);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> sample_moc(const std::string& model) {
  return read_file(samples_dir() + "/" + model + "/" + model + ".moc3");
}

}  // namespace l2d::test
