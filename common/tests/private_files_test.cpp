// The user's files and folders are the user's alone: new files rw-------, new folders rwx------,
// whatever the umask, and a replaced file keeps the mode it had.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "nuvolet/common/atomic_file.hpp"
#include "nuvolet/common/data_folder.hpp"
#include "temp_folder.hpp"

namespace nuvolet::common {
namespace {

using testing::mode_of;
using testing::TempFolder;
namespace fs = std::filesystem;

class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateFiles, NewFilesAndFoldersAreTheUsersAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    Umask umask(mask);
    TempFolder root;
    const fs::path folder = root.path() / "a" / "b";
    ASSERT_FALSE(create_private_folders(folder));
    EXPECT_EQ(mode_of(root.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    ASSERT_EQ(write_file_atomically(folder / "f.json", "{}"), "");
    EXPECT_EQ(mode_of(folder / "f.json"), 0600u);
    // The process's umask is the one it had: no other thread saw it changed.
    EXPECT_EQ(::umask(mask), mask);
  }
}

TEST(PrivateFiles, ExistingFoldersAndReplacedFilesKeepTheirModes) {
  TempFolder root;
  const fs::path shared = root.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  ASSERT_FALSE(create_private_folders(shared / "inner"));
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "inner"), 0700u);
  std::ofstream(shared / "kept.json") << "[]";
  ::chmod((shared / "kept.json").c_str(), 0640);
  ASSERT_EQ(write_file_atomically(shared / "kept.json", "[1]"), "");
  EXPECT_EQ(mode_of(shared / "kept.json"), 0640u);
  std::ofstream(root.path() / "file") << "x";
  EXPECT_TRUE(create_private_folders(root.path() / "file"));
  EXPECT_TRUE(create_private_folders(root.path() / "file" / "below"));
}

}  // namespace
}  // namespace nuvolet::common
