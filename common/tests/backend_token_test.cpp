// The backend's secret: where it comes from, the file's form and mode, creation by two programs at
// once, and the comparison.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "nuvolet/common/backend_token.hpp"
#include "temp_folder.hpp"

namespace nuvolet::common {
namespace {

using testing::mode_of;
using testing::TempFolder;
namespace fs = std::filesystem;

// Sets a variable, or unsets it for a null value, and restores the earlier state at the end of the
// scope. Nested objects undo their changes in reverse order.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, because a later setenv may invalidate what getenv returned.
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object.
  const char* name_;
  std::string old_;
  // Tells a variable that was set to an empty text from one that was not set.
  bool had_ = false;
};

TEST(BackendToken, TheVariableWinsOverTheFileAndTheFileIsMadeOnce) {
  TempFolder home;
  // Declared after the folder, so the variable is restored before the folder is removed.
  ScopedEnv xdg("XDG_DATA_HOME", home.path().c_str());
  const fs::path file = home.path() / "com.nuvolet.desktop" / "backend.token";
  {
    ScopedEnv set(kBackendTokenVariable, "given-by-the-environment-0123");
    auto t = load_backend_token();
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_EQ(t.token, "given-by-the-environment-0123");
    EXPECT_FALSE(fs::exists(file));  // nothing written when the variable names the secret
  }
  ScopedEnv unset(kBackendTokenVariable, nullptr);
  auto first = load_backend_token();
  ASSERT_TRUE(first.ok) << first.error;
  // 32 random bytes written as hex.
  EXPECT_EQ(first.token.size(), 64u);
  EXPECT_EQ(first.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // The file exists by now, so this call must read it and not make another secret.
  auto again = load_backend_token();
  EXPECT_EQ(again.token, first.token);
}

TEST(BackendToken, UnusableSecretsAreRefusedWithoutNamingThem) {
  TempFolder home;
  const fs::path file = home.path() / "backend.token";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"empty", ""}, {"too short", "abc\n"}, {"a space inside", "0123456789 abcdefghij"},
               {"a line feed inside", "0123456789\nabcdefghij"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc) << c.text;
    // Sets 0600 whatever the umask gave; with a group or other bit the file would be replaced and
    // the load would succeed.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    auto t = load_or_create_token_file(file);
    EXPECT_FALSE(t.ok);
    EXPECT_TRUE(t.token.empty());
    // An empty text is found at position 0 of any string, so that case cannot be checked this way.
    if (!c.text.empty()) EXPECT_EQ(t.error.find(c.text), std::string::npos) << t.error;
  }
  ScopedEnv bad(kBackendTokenVariable, "short");
  auto t = load_backend_token();
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.error.find("short"), std::string::npos);
}

// A secret file that others could read is taken as leaked and replaced; one of another user is not
// used at all (whatever it holds); the file itself is never followed through a link.
TEST(BackendToken, OnlyAPrivateFileOfOursIsUsed) {
  TempFolder home;
  const fs::path file = home.path() / "backend.token";
  const std::string old_secret = "0123456789abcdef0123456789abcdef";
  // The second round rewrites the file left by the first; truncating keeps its 0600 mode, so the
  // extra bit has to be set anew.
  for (const fs::perms extra : {fs::perms::group_read, fs::perms::others_read}) {
    std::ofstream(file, std::ios::trunc) << old_secret << "\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | extra);
    auto t = load_or_create_token_file(file);
    ASSERT_TRUE(t.ok) << t.error;
    EXPECT_NE(t.token, old_secret);
    EXPECT_EQ(t.token.size(), 64u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_NE(t.notice.find("leaked"), std::string::npos) << t.notice;
    EXPECT_EQ(t.notice.find(t.token), std::string::npos);
    // The replacement is private, so it is read as it is and gives no second notice.
    auto again = load_or_create_token_file(file);
    EXPECT_EQ(again.token, t.token);
    EXPECT_TRUE(again.notice.empty());
  }
  if (::geteuid() == 0) {  // only root can give a file away
    std::ofstream(file, std::ios::trunc) << old_secret << "\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // The mode is 0600 and the content usable, which leaves the owner as the only ground for
    // refusal.
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    auto t = load_or_create_token_file(file);
    EXPECT_FALSE(t.ok);
    EXPECT_TRUE(t.token.empty());
    EXPECT_NE(t.error.find("another user"), std::string::npos) << t.error;
  }
  const fs::path elsewhere = home.path() / "elsewhere";
  std::ofstream(elsewhere) << old_secret << "\n";
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(file);
  // The target is private, ours and holds a usable secret, so only the link itself can cause the
  // refusal.
  fs::create_symlink(elsewhere, file);
  EXPECT_FALSE(load_or_create_token_file(file).ok);
}

// The secret handed on an inherited descriptor: read to its end, the line feed dropped, the
// descriptor closed; nothing usable there is an error.
TEST(BackendToken, ReadFromADescriptor) {
  // The usable text has 20 characters, above the minimum of 16; "short" has 5.
  struct Case {
    std::string written;
    bool ok;
  } cases[] = {{"0123456789abcdef0123\n", true}, {"0123456789abcdef0123", true}, {"", false}, {"short\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // These few bytes fit into the pipe's buffer, so the write does not wait for a reader. Closing
    // the writing end afterwards gives the reader its end of data.
    ASSERT_EQ(::write(ends[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    ::close(ends[1]);
    auto t = read_token_from_descriptor(ends[0]);
    EXPECT_EQ(t.ok, c.ok) << t.error;
    if (c.ok) EXPECT_EQ(t.token, "0123456789abcdef0123");
    // Checked before the next round, whose pipe may get the same descriptor number.
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);  // closed
  }
}

TEST(BackendToken, ProgramsStartingTogetherAgreeOnOneSecret) {
  // Repeated with a fresh folder each time, because the order in which the threads meet varies
  // from run to run.
  for (int round = 0; round < 20; ++round) {
    TempFolder home;
    // The "data" folder does not exist yet, so the threads also race to create it.
    const fs::path file = home.path() / "data" / "backend.token";
    // Sized beforehand, so each thread writes its own element without a lock and nothing is
    // reallocated.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        auto t = load_or_create_token_file(file);
        // A failure is stored as text too, so one failing thread shows up as a second value in the
        // set.
        seen[i] = t.ok ? t.token : "failed: " + t.error;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u) << seen[0] << " / " << seen[1];
    EXPECT_EQ(seen[0].size(), 64u) << seen[0];
    // Only the secret is left in the folder: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST(BackendToken, ComparisonNeedsTheWholeSecret) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  // With secret + "0" the byte loop finds no difference and only the length tells. The last two
  // cases have the right length and differ in one byte, at the start ('0' against '1') and at the
  // end ('f' against '0').
  struct Case {
    std::string presented;
    bool equal;
  } cases[] = {{secret, true},
               {"", false},
               {secret.substr(0, 31), false},
               {secret + "0", false},
               {"1" + secret.substr(1), false},
               {secret.substr(0, 31) + "0", false}};
  for (auto& c : cases) EXPECT_EQ(tokens_equal(c.presented, secret), c.equal) << c.presented;
}

}  // namespace
}  // namespace nuvolet::common
