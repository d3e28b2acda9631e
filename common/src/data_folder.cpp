/*
 * Names the user's data folder and creates folders only the user can enter. An absolute
 * XDG_DATA_HOME is taken first, then an absolute HOME, then the home in the user database, the
 * last two with .local/share added. Locating creates nothing; that is left to
 * create_private_folders.
 */
#include "nuvolet/common/data_folder.hpp"

#include <cerrno>
#include <cstdlib>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nuvolet/common/system_error.hpp"

namespace nuvolet::common {
namespace fs = std::filesystem;

DataFolder locate_data_folder() {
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
      // Cleared so that a failed lookup can be told from a user without a usable entry.
      errno = 0;
      const passwd* pw = getpwuid(geteuid());
      if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') {
        const int err = errno;
        return {false, {},
                err != 0 ? system_error_text(err)
                         : std::string("neither XDG_DATA_HOME nor HOME is an absolute path, and the user has no home folder")};
      }
      home_dir = pw->pw_dir;
    }
    base = fs::path(home_dir) / ".local" / "share";
  }
  return {true, base / std::string(kDataFolderName), {}};
}

std::error_code create_private_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return ec;
  fs::path at;
  for (const auto& part : absolute) {
    at /= part;
    // Existing folders keep their mode. EEXIST also arises for a plain file, which the check after
    // the loop catches.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  if (!fs::is_directory(absolute, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace nuvolet::common
