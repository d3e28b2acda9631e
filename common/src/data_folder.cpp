#include "nuvolet/common/data_folder.hpp"

#include <cerrno>
#include <cstdlib>

#include <pwd.h>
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

}  // namespace nuvolet::common
