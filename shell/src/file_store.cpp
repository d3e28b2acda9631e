#include "nuvolet/file_store.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "nuvolet/app_config.hpp"

namespace nuvolet {
namespace fs = std::filesystem;

namespace {

const FrontendFileSpec kSpecs[] = {
    {"frontend-config.json", "config", "{}"},
    {"frontend-memory.json", "memory", "[]"},
    {"frontend-history.json", "history", "[]"},
};

BeforeRenameHook& before_rename_hook() {
  static BeforeRenameHook hook;
  return hook;
}

// "No such file or directory (errno 2)"
std::string system_error_text(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

std::string system_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return system_error_text(ec.value());
  }
  return ec.message() + " (error " + std::to_string(ec.value()) + ")";
}

StoreResult failure(std::string text) { return {false, {}, std::move(text)}; }

// Only validates: no document tree is built, so deep nesting costs no stack.
class SyntaxChecker : public nlohmann::json_sax<nlohmann::json> {
 public:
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

void set_before_rename_hook(BeforeRenameHook hook) { before_rename_hook() = std::move(hook); }

std::string json_syntax_error(std::string_view text) {
  // A byte-order mark is not JSON white space; the reader would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return "parse error at line 1, column 1: a byte-order mark is not allowed before a JSON value";
  }
  SyntaxChecker checker;
  const bool ok = nlohmann::json::sax_parse(text, &checker, nlohmann::json::input_format_t::json, true, false);
  if (ok) return {};
  return checker.message.empty() ? std::string("parse error") : checker.message;
}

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
      return "invalid UTF-8 byte at offset " + std::to_string(i);
    }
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
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] != '\0' && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string home_dir;
    if (home != nullptr && home[0] != '\0' && fs::path(home).is_absolute()) {
      home_dir = home;
    } else {
      errno = 0;
      const passwd* pw = getpwuid(geteuid());
      if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') {
        const int err = errno;
        return failure("failed to resolve app data dir: " +
                       (err != 0 ? system_error_text(err)
                                 : std::string("neither XDG_DATA_HOME nor HOME is an absolute path, and the user has no home folder")));
      }
      home_dir = pw->pw_dir;
    }
    base = fs::path(home_dir) / ".local" / "share";
  }
  const fs::path dir = base / std::string(kIdentity.identifier);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failure("failed to create app data dir: " + system_error_text(ec));
  // create_directories reports no error when the path exists as something else than a folder.
  if (!fs::is_directory(dir, ec)) {
    return failure("failed to create app data dir: " + system_error_text(ec ? ec.value() : ENOTDIR));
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
  if (::stat(path.text.c_str(), &st) != 0) return {true, std::string(spec.default_text), {}};

  const int fd = ::open(path.text.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(read_error(spec, system_error_text(errno)));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failure(read_error(spec, system_error_text(err)));
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);

  if (std::string why = utf8_error(text); !why.empty()) return failure(read_error(spec, why));
  if (std::string why = json_syntax_error(text); !why.empty()) {
    return failure("invalid frontend " + std::string(spec.kind) + " json: " + why);
  }
  return {true, std::move(text), {}};
}

std::string write_file_atomically(const fs::path& link_or_target, std::string_view bytes) {
  // A symbolic link keeps pointing where the user put it: the file it names is replaced.
  fs::path target = link_or_target;
  std::error_code link_ec;
  if (fs::is_symlink(target, link_ec)) {
    const fs::path resolved = fs::weakly_canonical(target, link_ec);
    if (link_ec) return system_error_text(link_ec);
    target = resolved;
  }
  const fs::path folder = target.parent_path();
  std::string temp_template = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp_template.data(), O_CLOEXEC);
  if (fd < 0) return system_error_text(errno);
  const fs::path temp = temp_template;
  auto abandon = [&](int err) {
    ::unlink(temp.c_str());
    return system_error_text(err);
  };

  // Keep the permissions of the file we replace; a new file gets the usual rw-r--r-- (less umask).
  struct stat old {};
  mode_t mode = 0666;
  if (::stat(target.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return abandon(err);
  }

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t put = ::write(fd, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return abandon(err);
    }
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return abandon(err);
  }
  if (::close(fd) != 0) return abandon(errno);

  if (const auto& hook = before_rename_hook(); hook && !hook(temp, target)) {
    return "the save was stopped before the new file replaced the old one";
  }

  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  // Make the rename itself durable.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

StoreResult save_frontend_file(FrontendFile file, std::string_view payload) {
  const FrontendFileSpec& spec = spec_of(file);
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
