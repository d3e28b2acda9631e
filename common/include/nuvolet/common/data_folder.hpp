// The per-user data folder that the shell's files and the backend's data live under.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nuvolet::common {

// The one name of the data folder; also the application's identifier.
inline constexpr std::string_view kDataFolderName = "com.nuvolet.desktop";

struct DataFolder {
  bool ok = false;
  std::filesystem::path path;  // when ok
  std::string error;           // when not: why no folder could be named
};

// $XDG_DATA_HOME when it is set and absolute, else $HOME/.local/share when $HOME is absolute,
// else the passwd home's .local/share; joined with kDataFolderName. Nothing is created.
DataFolder locate_data_folder();

// Creates `folder` and every missing parent with the mode rwx------ (0700), as the user's data
// wants; folders that exist already are left as they are. Fails when the path exists as something
// other than a folder.
std::error_code create_private_folders(const std::filesystem::path& folder);

}  // namespace nuvolet::common
