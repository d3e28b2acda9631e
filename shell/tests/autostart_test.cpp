/*
 * Checks the desktop entry that starts the program with the session: where it lies, when it counts
 * as enabled, and how the program's path is written into it. The fixture points XDG_CONFIG_HOME
 * into a temporary root, so the tests write there and not in the user's own configuration. The
 * Exec value is read back through GLib, and the path that comes out must equal the one put in.
 */
#include "nuvolet/autostart.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include "temp_data_home.hpp"

namespace nuvolet {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public testing::TempDataHome {
 protected:
  void SetUp() override {
    // Runs first because the line after it builds on root_, which belongs to the base fixture.
    TempDataHome::SetUp();
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  fs::path entry() const { return root_ / "config" / "autostart" / "com.nuvolet.desktop.desktop"; }

 private:
  testing::SavedEnv config_{"XDG_CONFIG_HOME"};
};

TEST_F(AutostartTest, EntryFollowsXdgConfigHomeElseHome) {
  EXPECT_EQ(autostart_entry_path(), entry());
  // An empty or relative XDG_CONFIG_HOME counts as unset, as the XDG base directory rules have it,
  // so the path falls back to .config under the home directory.
  for (const char* ignored : {"", "relative/config"}) {
    SCOPED_TRACE(ignored);
    ::setenv("XDG_CONFIG_HOME", ignored, 1);
    EXPECT_EQ(autostart_entry_path(), root_ / "home" / ".config" / "autostart" / "com.nuvolet.desktop.desktop");
  }
}

TEST_F(AutostartTest, WriteThenRemoveAndReadTheTruth) {
  // The steps build on each other: no entry yet means off, writing turns it on, and removing turns
  // it off again. read_autostart is asked separately, so the state must come from the disk and not
  // only from the result of the write.
  EXPECT_FALSE(read_autostart().enabled);
  const AutostartResult on = write_autostart(true, "/usr/bin/nuvolet");
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_TRUE(on.enabled);
  EXPECT_TRUE(read_autostart().enabled);
  EXPECT_EQ(read(entry()), autostart_entry_text("/usr/bin/nuvolet"));
  // The line feeds on both sides make sure that Exec is a whole line with nothing before or after
  // it.
  EXPECT_NE(read(entry()).find("\nExec=/usr/bin/nuvolet\n"), std::string::npos);

  const AutostartResult off = write_autostart(false, "/usr/bin/nuvolet");
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(write_autostart(false, "/usr/bin/nuvolet").ok) << "removing an absent entry is fine";
}

TEST_F(AutostartTest, AnEntryTheSessionWouldSkipCountsAsOff) {
  // Hidden=true or X-GNOME-Autostart-enabled=false turns an entry off, with or without spaces
  // around the equals sign. The last case has Hidden=true in another group, which says nothing
  // about the entry itself.
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nExec=nuvolet\n", true},
      {"[Desktop Entry]\nExec=nuvolet\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=nuvolet\nHidden = true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Action x]\nHidden=true\n[Desktop Entry]\nExec=nuvolet\n", true},
  };
  for (const auto& [text, enabled] : cases) {
    SCOPED_TRACE(text);
    write(entry(), text);
    EXPECT_EQ(read_autostart().enabled, enabled);
  }
}

// Only an absolute path may be written, since a session has no directory against which to resolve
// a relative one. The refusal must come before a file is created.
TEST_F(AutostartTest, RefusesToPointAtAnUnknownProgram) {
  for (const char* program : {"", "relative/nuvolet"}) {
    const AutostartResult r = write_autostart(true, program);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(fs::exists(entry()));
  }
}

// The Exec key names the program exactly, whatever its path holds: the entry's string escapes
// (read back by GLib, as sessions read it), then the Exec key's quoting (unquoted here by GLib's
// shell rules, which agree with the desktop entry rules for these characters).
TEST(DesktopExec, TheEntryNamesTheProgramExactly) {
  // The second column is the value after the key file's own escapes are undone. A path with one
  // backslash needs two there for the quoting, and so four in the text of the file.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/nuvolet", "/usr/bin/nuvolet"},
      {"/opt/my apps/nuvolet", "\"/opt/my apps/nuvolet\""},
      {"/opt/a\"b/nuvolet", "\"/opt/a\\\"b/nuvolet\""},
      {"/opt/$HOME/nuvolet", "\"/opt/\\$HOME/nuvolet\""},
      {"/opt/back\\slash/nuvolet", "\"/opt/back\\\\slash/nuvolet\""},
      {"/opt/100%/nuvolet", "/opt/100%%/nuvolet"},
      {"/opt/line\nfeed/nuvolet", "\"/opt/line\nfeed/nuvolet\""},
      {"/opt/tab\there/nuvolet", "\"/opt/tab\there/nuvolet\""},
  };
  for (const auto& [program, exec] : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(desktop_exec_argument(program), exec);
    const std::string text = autostart_entry_text(program);
    GKeyFile* entry = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(entry, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
    // Returns newly allocated text with the key file escapes already resolved; it is freed below
    // with g_free.
    gchar* value = g_key_file_get_string(entry, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), exec);
    gchar** argv = nullptr;
    // Turns each "%%" back into one "%", because the shell rules used next know nothing of desktop
    // field codes: "/opt/100%%/nuvolet" becomes "/opt/100%/nuvolet". The extra step in the loop
    // skips the second sign.
    std::string unquoted_percent;
    for (const char* c = value; *c; ++c) {
      unquoted_percent += *c;
      if (*c == '%' && c[1] == '%') ++c;
    }
    ASSERT_TRUE(g_shell_parse_argv(unquoted_percent.c_str(), nullptr, &argv, nullptr));
    EXPECT_EQ(std::string(argv[0]), program);
    // A second argument would mean that a space or quote in the path had split it.
    EXPECT_EQ(argv[1], nullptr);
    // Every key is on a line of its own: a line feed in the path breaks nothing.
    gsize keys = 0;
    // Only the count is wanted, so the returned list is freed at once.
    g_strfreev(g_key_file_get_keys(entry, "Desktop Entry", &keys, nullptr));
    EXPECT_EQ(keys, 7u);
    g_strfreev(argv);
    g_free(value);
    g_key_file_free(entry);
  }
}

// After an upgrade replaced the running program, /proc/self/exe names the old file with
// " (deleted)"; the entry points at the program installed at that place instead.
TEST_F(AutostartTest, TheInstalledProgramIsNamedAfterAnUpgradeReplacedTheRunningOne) {
  // The file has to exist, because a link ending in " (deleted)" is accepted only if a program now
  // stands at the path without the suffix. The third case has none there and gives an empty path,
  // which write_autostart refuses.
  const fs::path installed = root_ / "prefix" / "bin" / "nuvolet";
  write(installed, "program");
  const std::pair<fs::path, fs::path> cases[] = {
      {installed, installed},
      {installed.string() + " (deleted)", installed},
      {(root_ / "gone" / "nuvolet").string() + " (deleted)", {}},
      {"relative/nuvolet", {}},
  };
  for (const auto& [link, expected] : cases) {
    SCOPED_TRACE(link.string());
    EXPECT_EQ(installed_program_path(link), expected);
  }
  ASSERT_TRUE(write_autostart(true, installed_program_path(installed.string() + " (deleted)").string()).ok);
  EXPECT_NE(read(entry()).find("\nExec=" + installed.string() + "\n"), std::string::npos) << read(entry());
}

}  // namespace
}  // namespace nuvolet
