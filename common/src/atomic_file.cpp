#include "nuvolet/common/atomic_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nuvolet/common/system_error.hpp"

namespace nuvolet::common {
namespace fs = std::filesystem;

namespace {

BeforeRenameHook& before_rename_hook() {
  static BeforeRenameHook hook;
  return hook;
}

}  // namespace

void set_before_rename_hook(BeforeRenameHook hook) { before_rename_hook() = std::move(hook); }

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

  // Keep the permissions of the file we replace; a new file is the user's alone (mkostemp made it
  // rw------- already, whatever the process's umask).
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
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

}  // namespace nuvolet::common
