/*
 * Loads and saves the frontend's JSON files in the app data folder as plain text. The text is
 * checked but not rebuilt, so what was saved comes back byte for byte. Paths come from
 * resolve_data_dir(), which also creates the folder, so even a load can create it. Failures travel
 * as text: in a StoreResult with ok false, or as a non-empty string from the checking and writing
 * helpers.
 */
#include "nuvolet/file_store.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "nuvolet/common/atomic_file.hpp"
#include "nuvolet/common/data_folder.hpp"
#include "nuvolet/common/system_error.hpp"

namespace nuvolet {
namespace fs = std::filesystem;

namespace {

// spec_of() indexes this table with the FrontendFile value, so the rows must stay in the order of
// the enumerators. The last column is what a load returns while no file exists.
const FrontendFileSpec kSpecs[] = {
    {"frontend-config.json", "config", "{}"},
    {"frontend-memory.json", "memory", "[]"},
    {"frontend-history.json", "history", "[]"},
};

using common::system_error_text;

StoreResult failure(std::string text) { return {false, {}, std::move(text)}; }

// Only validates: no document tree is built, so deep nesting costs no stack.
class SyntaxChecker : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Set by parse_error() and read by json_syntax_error() after a failed parse. The other callbacks
  // return true because false would stop the reader.
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the reader's sentence.
    if (auto close = message.find("] "); message.starts_with("[json.exception") && close != std::string::npos) {
      message.erase(0, close + 2);
    }
    return false;
  }
};

std::string read_error(const FrontendFileSpec& spec, const std::string& why) {
  return "failed to read frontend " + std::string(spec.kind) + " file: " + why;
}

}  // namespace

const FrontendFileSpec& spec_of(FrontendFile file) { return kSpecs[static_cast<int>(file)]; }

void set_before_rename_hook(BeforeRenameHook hook) { common::set_before_rename_hook(std::move(hook)); }

std::string json_syntax_error(std::string_view text) {
  // A byte-order mark is not JSON white space; the reader would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return "parse error at line 1, column 1: a byte-order mark is not allowed before a JSON value";
  }
  SyntaxChecker checker;
  // The two flags demand a single value with nothing but white space after it, and no comments:
  // "{} x" is an error.
  const bool ok = nlohmann::json::sax_parse(text, &checker, nlohmann::json::input_format_t::json, true, false);
  if (ok) return {};
  return checker.message.empty() ? std::string("parse error") : checker.message;
}

// Returns empty text for valid input, the empty string included. The offset in an error is that of
// the sequence's first byte, not of the byte that broke it.
std::string utf8_error(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Only the second byte has a varying range; later ones are 0x80 to 0xBF. For E0 80 80, lo is
    // 0xA0, so the second byte 0x80 is refused.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;          // no overlong forms
      if (c == 0xED) hi = 0x9F;          // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;          // no overlong forms
      if (c == 0xF4) hi = 0x8F;          // nothing above U+10FFFF
    } else {
      // Reached by a continuation byte without a lead, by C0 and C1, which could only start
      // overlong forms, and by F5 and above.
      return "invalid UTF-8 byte at offset " + std::to_string(i);
    }
    // Must come before p[i + 1] is read. With E4 BD at the end of the input, i is 0, len 3 and n
    // 2, so the sequence is reported as incomplete.
    if (i + len > n) return "incomplete UTF-8 sequence at offset " + std::to_string(i);
    if (p[i + 1] < lo || p[i + 1] > hi) return "invalid UTF-8 sequence at offset " + std::to_string(i);
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return "invalid UTF-8 sequence at offset " + std::to_string(i);
    }
    i += len;
  }
  return {};
}

StoreResult resolve_data_dir() {
  const common::DataFolder folder = common::locate_data_folder();
  if (!folder.ok) return failure("failed to resolve app data dir: " + folder.error);
  const fs::path& dir = folder.path;
  if (const std::error_code ec = common::create_private_folders(dir)) {
    return failure("failed to create app data dir: " + system_error_text(ec));
  }
  return {true, dir.string(), {}};
}

StoreResult frontend_file_path(FrontendFile file) {
  StoreResult dir = resolve_data_dir();
  if (!dir.ok) return dir;
  return {true, (fs::path(dir.text) / std::string(spec_of(file).file_name)).string(), {}};
}

StoreResult load_frontend_file(FrontendFile file) {
  const FrontendFileSpec& spec = spec_of(file);
  StoreResult path = frontend_file_path(file);
  if (!path.ok) return path;

  struct stat st {};
  // On a first run there is no file yet, and the caller gets the kind's default, such as "[]" for
  // history, as a success.
  if (::stat(path.text.c_str(), &st) != 0) return {true, std::string(spec.default_text), {}};

  const int fd = ::open(path.text.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(read_error(spec, system_error_text(errno)));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the reason is kept first.
      const int err = errno;
      ::close(fd);
      return failure(read_error(spec, system_error_text(err)));
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);

  // Encoding is checked before syntax, so bad bytes are reported as a read failure with their
  // offset and not as a JSON error.
  if (std::string why = utf8_error(text); !why.empty()) return failure(read_error(spec, why));
  if (std::string why = json_syntax_error(text); !why.empty()) {
    return failure("invalid frontend " + std::string(spec.kind) + " json: " + why);
  }
  return {true, std::move(text), {}};
}

std::string write_file_atomically(const fs::path& target, std::string_view bytes) {
  return common::write_file_atomically(target, bytes);
}

StoreResult save_frontend_file(FrontendFile file, std::string_view payload) {
  const FrontendFileSpec& spec = spec_of(file);
  // Checked before the path is resolved, so a bad payload leaves the saved file alone. There is no
  // utf8_error() call because the JSON reader itself refuses ill-formed UTF-8.
  if (std::string why = json_syntax_error(payload); !why.empty()) {
    return failure("invalid frontend " + std::string(spec.kind) + " payload: " + why);
  }
  StoreResult path = frontend_file_path(file);
  if (!path.ok) return path;
  if (std::string why = write_file_atomically(path.text, payload); !why.empty()) {
    return failure("failed to write frontend " + std::string(spec.kind) + " file: " + why);
  }
  return {true, {}, {}};
}

}  // namespace nuvolet
