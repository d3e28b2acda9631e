#include "nuvolet/common/backend_token.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "nuvolet/common/data_folder.hpp"
#include "nuvolet/common/system_error.hpp"

namespace nuvolet::common {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTokenBytes = 32;

BackendToken failure(std::string why) { return {false, {}, std::move(why)}; }

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

BackendToken read_token_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return failure("cannot read " + file.string() + ": " + system_error_text(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!valid_token_text(text)) return failure(file.string() + " does not hold a usable secret");
  return {true, std::move(text), {}};
}

// Writes a new secret to a private temporary file beside `file` and links it in under the final
// name, so no reader ever sees a partly written secret and an existing one is never replaced.
// Answers an empty text on success or when another program linked its secret first.
std::string create_token_file(const fs::path& file) {
  unsigned char bytes[kTokenBytes];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "no random bytes: " + system_error_text(errno);
    }
    have += static_cast<std::size_t>(n);
  }
  const std::string text = hex(bytes, sizeof bytes) + "\n";
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // rw------- whatever the umask
  if (fd < 0) return "cannot create a file in " + file.parent_path().string() + ": " + system_error_text(errno);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int write_error = errno;
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(temp.c_str());
    return "cannot write " + temp + ": " + system_error_text(write_error);
  }
  const int linked = ::link(temp.c_str(), file.c_str());
  const int link_error = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_error != EEXIST) return "cannot create " + file.string() + ": " + system_error_text(link_error);
  return {};
}

}  // namespace

bool valid_token_text(std::string_view token) {
  if (token.size() < 16 || token.size() > 512) return false;
  for (char c : token)
    if (c <= ' ' || c > '~') return false;
  return true;
}

bool tokens_equal(std::string_view presented, std::string_view expected) {
  // Every byte of the expected secret is looked at, whatever was presented.
  unsigned char differ = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    differ |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
  }
  return differ == 0;
}

BackendToken load_or_create_token_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (auto folder_error = create_private_folders(file.parent_path()))
      return failure("cannot create " + file.parent_path().string() + ": " + system_error_text(folder_error));
    if (std::string why = create_token_file(file); !why.empty()) return failure(why);
  }
  return read_token_file(file);
}

BackendToken load_backend_token() {
  if (const char* value = std::getenv(kBackendTokenVariable); value != nullptr && value[0] != '\0') {
    if (!valid_token_text(value))
      return failure(std::string(kBackendTokenVariable) + " must be 16 to 512 visible ASCII characters");
    return {true, value, {}};
  }
  const DataFolder folder = locate_data_folder();
  if (!folder.ok) return failure("cannot name the data folder: " + folder.error);
  return load_or_create_token_file(folder.path / std::string(kBackendTokenFileName));
}

}  // namespace nuvolet::common
