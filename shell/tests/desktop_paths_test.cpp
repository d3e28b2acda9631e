// Paths from the desktop on their way to the document: names that are not UTF-8 (legal on Linux,
// impossible as the document's text) are left out with a log line; the others pass unchanged, and
// what is passed on can always be written as JSON.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nuvolet/desktop_paths.hpp"

namespace nuvolet {
namespace {

TEST(DesktopPaths, NamesThatAreNotUtf8AreLeftOut) {
  const std::string latin1 = "/home/u/mod\xe8le.zip";  // a name written in Latin-1
  const std::string cut = "/home/u/\xe6\xa8";            // a character cut short
  const std::vector<std::string> dropped{"/home/u/模型.zip", latin1, "/tmp/a b.zip", cut};
  testing::internal::CaptureStderr();
  const std::vector<std::string> kept = paths_for_document(dropped, "files dropped");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kept, (std::vector<std::string>{"/home/u/模型.zip", "/tmp/a b.zip"}));
  EXPECT_NE(log.find("files dropped: a file whose name is not UTF-8 is left out"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  // What the shell hands on is always text the document can take.
  EXPECT_NO_THROW((void)(nlohmann::json{{"paths", kept}}.dump()));

  testing::internal::CaptureStderr();
  EXPECT_EQ(path_for_document(latin1, "the file chooser"), std::nullopt);
  EXPECT_EQ(path_for_document("/home/u/模型", "the file chooser"), "/home/u/模型");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("the file chooser"), std::string::npos);
}

}  // namespace
}  // namespace nuvolet
