#include "nuvolet/autostart.hpp"

#include <gtest/gtest.h>

#include "temp_data_home.hpp"

namespace nuvolet {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public testing::TempDataHome {
 protected:
  void SetUp() override {
    TempDataHome::SetUp();
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  fs::path entry() const { return root_ / "config" / "autostart" / "com.nuvolet.desktop.desktop"; }

 private:
  testing::SavedEnv config_{"XDG_CONFIG_HOME"};
};

TEST_F(AutostartTest, EntryFollowsXdgConfigHomeElseHome) {
  EXPECT_EQ(autostart_entry_path(), entry());
  for (const char* ignored : {"", "relative/config"}) {
    SCOPED_TRACE(ignored);
    ::setenv("XDG_CONFIG_HOME", ignored, 1);
    EXPECT_EQ(autostart_entry_path(), root_ / "home" / ".config" / "autostart" / "com.nuvolet.desktop.desktop");
  }
}

TEST_F(AutostartTest, WriteThenRemoveAndReadTheTruth) {
  EXPECT_FALSE(read_autostart().enabled);
  const AutostartResult on = write_autostart(true, "/usr/bin/nuvolet");
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_TRUE(on.enabled);
  EXPECT_TRUE(read_autostart().enabled);
  EXPECT_EQ(read(entry()), autostart_entry_text("/usr/bin/nuvolet"));
  EXPECT_NE(read(entry()).find("\nExec=/usr/bin/nuvolet\n"), std::string::npos);

  const AutostartResult off = write_autostart(false, "/usr/bin/nuvolet");
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(write_autostart(false, "/usr/bin/nuvolet").ok) << "removing an absent entry is fine";
}

TEST_F(AutostartTest, AnEntryTheSessionWouldSkipCountsAsOff) {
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

TEST_F(AutostartTest, RefusesToPointAtAnUnknownProgram) {
  for (const char* program : {"", "relative/nuvolet"}) {
    const AutostartResult r = write_autostart(true, program);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(fs::exists(entry()));
  }
}

TEST(DesktopExec, QuotesAndEscapesReservedCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/nuvolet", "/usr/bin/nuvolet"},
      {"/opt/my apps/nuvolet", "\"/opt/my apps/nuvolet\""},
      {"/opt/a\"b/nuvolet", "\"/opt/a\\\\\"b/nuvolet\""},
      {"/opt/$HOME/nuvolet", "\"/opt/\\\\$HOME/nuvolet\""},
      {"/opt/back\\slash/nuvolet", "\"/opt/back\\\\\\\\slash/nuvolet\""},
      {"/opt/100%/nuvolet", "/opt/100%%/nuvolet"},
  };
  for (const auto& [program, exec] : cases) {
    SCOPED_TRACE(program);
    EXPECT_EQ(desktop_exec_argument(program), exec);
  }
}

}  // namespace
}  // namespace nuvolet
