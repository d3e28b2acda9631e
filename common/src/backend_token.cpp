/*
 * Obtains one secret text from an environment variable, an inherited descriptor or a private file
 * that is made on first use. load_backend_token prefers the variable and otherwise goes through
 * the data folder to load_or_create_token_file, which creates a missing file, reads it back, and
 * replaces it once if others had access. Whatever the source, the text must pass valid_token_text,
 * and a failure comes back as a result with an error text and an empty token.
 */
#include "nuvolet/common/backend_token.hpp"
#include "nuvolet/common/hex.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include "nuvolet/common/data_folder.hpp"
#include "nuvolet/common/system_error.hpp"

namespace nuvolet::common {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTokenBytes = 32;

// The fields are ok, token, error and notice, in that order.
BackendToken failure(std::string why) { return {false, {}, std::move(why), {}}; }


// Only `leaked` makes the caller write a new secret; `refused` leaves the file as it is.
enum class FileState { usable, leaked, refused };

// Reads the secret from `file`, which must be a plain file of this user that no one else may read.
BackendToken read_token_file(const fs::path& file, FileState* state) {
  *state = FileState::refused;
  // O_NOFOLLOW makes a link in the last path part fail, and O_NONBLOCK keeps a FIFO without a
  // writer from blocking the open. The later checks use the descriptor, so they concern the very
  // file that is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return failure("cannot read " + file.string() + ": " + system_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(file.string() + " is not a plain file");
  }
  // Ownership comes before the mode: another user's file is refused even when its mode is open,
  // and so never reaches the replacement path.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return failure(file.string() + " belongs to another user; it is not used as the secret");
  }
  // Any group or other bit counts, not just read: 0640 & 077 gives 040, while 0600 & 077 gives 0.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    *state = FileState::leaked;
    return failure(file.string() + " may be read by others");
  }
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Bounds a huge file: text grows only while it holds 4096 bytes or fewer, so it ends at 5120
    // at most.
    if (n <= 0 || text.size() > 4096) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!valid_token_text(text)) return failure(file.string() + " does not hold a usable secret");
  *state = FileState::usable;
  return {true, std::move(text), {}, {}};
}

// Writes a new secret to a private temporary file beside `file` and links it in under the final
// name, so no reader ever sees a partly written secret and an existing one is never replaced.
// Answers an empty text on success or when another program linked its secret first.
std::string create_token_file(const fs::path& file, bool replace) {
  unsigned char bytes[kTokenBytes];
  std::size_t have = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on until all
  // 32 are there.
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "no random bytes: " + system_error_text(errno);
    }
    have += static_cast<std::size_t>(n);
  }
  // 32 bytes become 64 hex digits; the reader strips the line feed.
  const std::string text = hex(bytes, sizeof bytes) + "\n";
  // The same folder means the same file system, which link and rename need. mkostemp writes the
  // real name over the X's in temp.
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // rw------- whatever the umask
  if (fd < 0) return "cannot create a file in " + file.parent_path().string() + ": " + system_error_text(errno);
  // fsync comes before the final name exists, so that name is not given to data still waiting to
  // be written.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Saved here because close and unlink may overwrite errno.
  const int write_error = errno;
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(temp.c_str());
    return "cannot write " + temp + ": " + system_error_text(write_error);
  }
  if (replace) {
    if (::rename(temp.c_str(), file.c_str()) == 0) return {};
    const int rename_error = errno;
    ::unlink(temp.c_str());
    return "cannot replace " + file.string() + ": " + system_error_text(rename_error);
  }
  // link fails with EEXIST if the name is taken, so the first program wins and the others drop
  // their own secret with the temporary name.
  const int linked = ::link(temp.c_str(), file.c_str());
  const int link_error = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_error != EEXIST) return "cannot create " + file.string() + ": " + system_error_text(link_error);
  return {};
}

}  // namespace

bool valid_token_text(std::string_view token) {
  // The limits are inclusive: 16 and 512 characters both pass.
  if (token.size() < 16 || token.size() > 512) return false;
  for (char c : token)
    if (c <= ' ' || c > '~') return false;
  return true;
}

bool tokens_equal(std::string_view presented, std::string_view expected) {
  // Every byte of the expected secret is looked at, whatever was presented.
  unsigned char differ = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Past the end of a shorter text a zero stands in, keeping the index in range; differ is
    // already 1 then, and |= cannot clear it.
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
    if (std::string why = create_token_file(file, false); !why.empty()) return failure(why);
  }
  // Read back even after creating, since the secret in place may be another program's.
  FileState state = FileState::refused;
  BackendToken token = read_token_file(file, &state);
  if (state != FileState::leaked) return token;
  // Anyone who could read it may hold the secret: a new one replaces it, private this time.
  if (std::string why = create_token_file(file, true); !why.empty()) return failure(why);
  token = read_token_file(file, &state);
  if (token.ok) {
    token.notice = file.string() +
                   " could be read by other users: it was taken as leaked and replaced by a new secret (rw-------)";
  }
  return token;
}

// Takes over the descriptor and closes it on every return. It reads to the end of the data, so on
// a pipe it waits until the writing side is closed.
BackendToken read_token_from_descriptor(int fd) {
  std::string text;
  char buffer[600];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return failure("cannot read the secret from descriptor " + std::to_string(fd) + ": " + system_error_text(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 1024) break;
  }
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Unlike in the file reader, a trailing space is not stripped and makes the secret unusable.
  if (!valid_token_text(text)) return failure("descriptor " + std::to_string(fd) + " does not hold a usable secret");
  return {true, std::move(text), {}, {}};
}

BackendToken load_backend_token() { return load_backend_token(std::getenv(kBackendTokenVariable)); }

BackendToken load_backend_token(const char* value) {
  // An empty variable counts as unset. A set but unusable one is an error and does not fall back
  // to the file.
  if (value != nullptr && value[0] != '\0') {
    if (!valid_token_text(value))
      return failure(std::string(kBackendTokenVariable) + " must be 16 to 512 visible ASCII characters");
    return {true, value, {}, {}};
  }
  const DataFolder folder = locate_data_folder();
  if (!folder.ok) return failure("cannot name the data folder: " + folder.error);
  return load_or_create_token_file(folder.path / std::string(kBackendTokenFileName));
}

}  // namespace nuvolet::common
