/*
 * Exercises loading and saving of the three frontend files against a data folder made for each
 * test. A save checks the JSON, finds or creates the folder, writes a temporary file beside the
 * target and renames it over the target; a load reads the bytes, checks UTF-8 and then JSON, and
 * returns the text unchanged. The tests stop or spoil one of these steps at a time and compare the
 * error text, whose opening words tell which step failed. The before-rename hook is state shared
 * by the whole process, so it has to be cleared after use.
 */
#include "nuvolet/file_store.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_data_home.hpp"

namespace nuvolet {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests loop over this list so that the three files keep the same rules and differ just in name,
// kind and default text.
constexpr FrontendFile kAllFiles[] = {FrontendFile::config, FrontendFile::memory, FrontendFile::history};

class FileStoreTest : public testing::TempDataHome {
 protected:
  // Builds the path without touching the disk. frontend_file_path would create the folder, which
  // would spoil the tests that expect none.
  fs::path file_path(FrontendFile f) const { return data_dir() / std::string(spec_of(f).file_name); }
  void TearDown() override {
    // The hook outlives the test body, and a failed ASSERT leaves the body early. Without this, a
    // lambda holding references to dead locals could run in the next test.
    set_before_rename_hook(nullptr);
    TempDataHome::TearDown();
  }
};

// Loading a missing file is a success with a default text: an object for the config, a list for
// the other two. Nothing is written, so the folder exists afterwards but stays empty.
TEST_F(FileStoreTest, FirstLoadAnswersDefaultTextsAndCreatesOnlyTheFolder) {
  const std::pair<FrontendFile, const char*> cases[] = {
      {FrontendFile::config, "{}"}, {FrontendFile::memory, "[]"}, {FrontendFile::history, "[]"}};
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(spec_of(file).file_name);
    const StoreResult r = load_frontend_file(file);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, expected);
  }
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_TRUE(fs::is_empty(data_dir()));
}

TEST_F(FileStoreTest, SavedTextComesBackByteForByte) {
  const std::string payloads[] = {
      "[]",
      "  {\n  \"zeta\" : 1,\t\"alpha\": [ 1 , 2.50, -0 ],\"nested\":{\"b\":null,\"a\":true}  }\r\n",
      "null",
      "\"just text\"",
      "-0.0e+1",
      "{\"名字\":\"小云 ☁️\",\"escaped\":\"\\u00e9\\n\"}",
  };
  for (FrontendFile file : kAllFiles) {
    for (const std::string& payload : payloads) {
      SCOPED_TRACE(std::string(spec_of(file).kind) + ": " + payload);
      const StoreResult saved = save_frontend_file(file, payload);
      ASSERT_TRUE(saved.ok) << saved.error;
      EXPECT_EQ(read(file_path(file)), payload);
      const StoreResult loaded = load_frontend_file(file);
      ASSERT_TRUE(loaded.ok) << loaded.error;
      EXPECT_EQ(loaded.text, payload);
    }
  }
}

// Going from a long text to a short one shows that no tail of the old content stays behind the
// new.
TEST_F(FileStoreTest, SaveReplacesALongerFileCompletely) {
  ASSERT_TRUE(save_frontend_file(FrontendFile::memory, "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]").ok);
  ASSERT_TRUE(save_frontend_file(FrontendFile::memory, "[]").ok);
  EXPECT_EQ(read(file_path(FrontendFile::memory)), "[]");
}

TEST_F(FileStoreTest, InvalidPayloadIsRefusedAndNothingIsTouched) {
  // Besides broken JSON, the list has text after a complete value ("1 2", "{} x") and a byte order
  // mark before a valid object; both are refused.
  const char* payloads[] = {"hello", "", "   \n", "{", "[1,]", "1 2", "{} x", "{'a':1}", "\xEF\xBB\xBF{}"};
  // A fresh profile: the folder must not even be created.
  for (FrontendFile file : kAllFiles) {
    for (const char* payload : payloads) {
      SCOPED_TRACE(std::string(spec_of(file).kind) + ": " + payload);
      const StoreResult r = save_frontend_file(file, payload);
      EXPECT_FALSE(r.ok);
      EXPECT_THAT(r.error, StartsWith("invalid frontend " + std::string(spec_of(file).kind) + " payload: "));
      EXPECT_THAT(r.error, HasSubstr("parse error at line "));
    }
  }
  // The payload has to be checked before the folder is looked up, because the lookup creates it.
  EXPECT_FALSE(fs::exists(data_dir()));

  // An existing file stays as it was.
  ASSERT_TRUE(save_frontend_file(FrontendFile::config, "{\"keep\":true}").ok);
  EXPECT_FALSE(save_frontend_file(FrontendFile::config, "hello").ok);
  EXPECT_EQ(read(file_path(FrontendFile::config)), "{\"keep\":true}");
}

TEST_F(FileStoreTest, ReaderMessageNamesLineAndColumn) {
  // Columns count from 1 and point at the token that was not expected: in {"a": 1, "b" 2} the
  // second key ends at column 12, the space is 13 and the number 2 is 14.
  EXPECT_EQ(json_syntax_error("{\"a\": 1, \"b\" 2}"),
            "parse error at line 1, column 14: syntax error while parsing object separator - unexpected number "
            "literal; expected ':'");
  EXPECT_THAT(json_syntax_error("{\n  \"a\": 1,\n  \"b\" 2\n}"), StartsWith("parse error at line 3, "));
  // A complete value followed by another is an error at the start of the second: "[1]" fills
  // columns 1 to 3, the space is 4, the new bracket is 5.
  EXPECT_EQ(json_syntax_error("[1] [2]"),
            "parse error at line 1, column 5: syntax error while parsing value - unexpected '['; expected end of input");
  EXPECT_EQ(json_syntax_error(" [1, {\"x\": [null]}] \n"), "");
}

TEST_F(FileStoreTest, StoredTextThatIsNotJsonFailsToLoad) {
  // A text that stops too soon is reported one past its end: {"half": [1, 2 has 14 characters, so
  // the column is 15.
  const std::pair<const char*, const char*> cases[] = {
      {"", "line 1, column 1: syntax error while parsing value - unexpected end of input"},  // an empty file is not a missing file
      {"{\"half\": [1, 2", "line 1, column 15"},
      {"hello", "line 1, column 1: syntax error while parsing value - invalid literal; last read: 'h'"},
  };
  for (FrontendFile file : kAllFiles) {
    for (const auto& [content, detail] : cases) {
      SCOPED_TRACE(std::string(spec_of(file).kind) + ": " + content);
      write(file_path(file), content);
      const StoreResult r = load_frontend_file(file);
      EXPECT_FALSE(r.ok);
      EXPECT_THAT(r.error, StartsWith("invalid frontend " + std::string(spec_of(file).kind) + " json: "));
      EXPECT_THAT(r.error, HasSubstr(detail));
    }
  }
}

TEST_F(FileStoreTest, UnreadableFilesFailWithTheReadError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* detail;
  };
  // Offsets count bytes from 0 and name the first byte of the bad sequence. In ["caf\xE9"] the
  // bytes before it are [, ", c, a and f, which puts \xE9 at 5. The errors say "failed to read"
  // and not "invalid json", so the UTF-8 check comes before the parser.
  const Case cases[] = {
      {"invalid UTF-8", [](const fs::path& p) { write(p, "[\"caf\xE9\"]"); }, "invalid UTF-8 sequence at offset 5"},
      {"lone continuation byte", [](const fs::path& p) { write(p, "\x80[]"); }, "invalid UTF-8 byte at offset 0"},
      {"truncated sequence", [](const fs::path& p) { write(p, "[] \xE4\xB8"); }, "incomplete UTF-8 sequence at offset 3"},
      {"encoded surrogate", [](const fs::path& p) { write(p, "\"\xED\xA0\x80\""); }, "invalid UTF-8 sequence at offset 1"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "Is a directory (errno 21)"},
  };
  for (FrontendFile file : kAllFiles) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(spec_of(file).kind) + ": " + c.name);
      // The path is cleared between cases because they leave different things there; the last one
      // leaves a folder, which could not be written as a file.
      fs::remove_all(file_path(file));
      c.make(file_path(file));
      const StoreResult r = load_frontend_file(file);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, "failed to read frontend " + std::string(spec_of(file).kind) + " file: " + c.detail);
    }
  }
}

TEST_F(FileStoreTest, FileWithoutReadPermissionFailsWithTheSystemError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their permissions";
  write(file_path(FrontendFile::config), "{}");
  fs::permissions(file_path(FrontendFile::config), fs::perms::none);
  const StoreResult r = load_frontend_file(FrontendFile::config);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "failed to read frontend config file: Permission denied (errno 13)");
}

TEST_F(FileStoreTest, SaveOverAFolderFailsWithTheWriteError) {
  for (FrontendFile file : kAllFiles) {
    // The inner folder makes the target non-empty, and finding it afterwards proves that the
    // failed save removed nothing.
    fs::create_directories(file_path(file) / "inside");
    const StoreResult r = save_frontend_file(file, "[]");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "failed to write frontend " + std::string(spec_of(file).kind) + " file: Is a directory (errno 21)");
    EXPECT_TRUE(fs::is_directory(file_path(file) / "inside"));
  }
  // No temporary file is left behind.
  for (const auto& item : fs::directory_iterator(data_dir())) EXPECT_TRUE(item.is_directory()) << item.path();
}

TEST_F(FileStoreTest, SaveStoppedBeforeTheRenameLeavesTheOldFileWhole) {
  ASSERT_TRUE(save_frontend_file(FrontendFile::history, "[{\"id\":\"old\"}]").ok);
  fs::path seen_temp;
  // The hook is called when the temporary file is written but not yet renamed; returning false
  // ends the save at that point. It captures seen_temp by reference, so it must be cleared before
  // that variable goes.
  set_before_rename_hook([&](const fs::path& temp, const fs::path& target) {
    seen_temp = temp;
    // A rename replaces the target in one step only within one file system, which sharing a folder
    // provides.
    EXPECT_EQ(temp.parent_path(), target.parent_path());
    EXPECT_EQ(read(temp), "[{\"id\":\"new\"}]");  // the new text is complete on disk before the rename
    EXPECT_EQ(read(target), "[{\"id\":\"old\"}]");
    return false;  // the process "dies" here
  });
  const StoreResult r = save_frontend_file(FrontendFile::history, "[{\"id\":\"new\"}]");
  set_before_rename_hook(nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error, StartsWith("failed to write frontend history file: "));
  EXPECT_EQ(read(file_path(FrontendFile::history)), "[{\"id\":\"old\"}]");
  const StoreResult loaded = load_frontend_file(FrontendFile::history);
  ASSERT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.text, "[{\"id\":\"old\"}]");

  // The next save goes through and replaces the old text.
  ASSERT_FALSE(seen_temp.empty());
  // The assertion above shows that the hook really ran. This save then has to succeed although the
  // earlier one was cut off halfway.
  ASSERT_TRUE(save_frontend_file(FrontendFile::history, "[]").ok);
  EXPECT_EQ(read(file_path(FrontendFile::history)), "[]");
}

TEST_F(FileStoreTest, SaveKeepsTheFilePermissions) {
  ASSERT_TRUE(save_frontend_file(FrontendFile::config, "{}").ok);
  // The rename puts a new file in place of the old one, with a mode of its own. Unless the save
  // carries the mode over, a file made private to its owner would become readable to others.
  fs::permissions(file_path(FrontendFile::config), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(save_frontend_file(FrontendFile::config, "{\"a\":1}").ok);
  EXPECT_EQ(fs::status(file_path(FrontendFile::config)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Renaming onto a link replaces the link and leaves the file it names unchanged. The save must
// therefore follow the link first and replace the file at its end.
TEST_F(FileStoreTest, SaveThroughASymbolicLinkReplacesTheFileItNames) {
  write(root_ / "elsewhere" / "config.json", "{}");
  fs::create_directories(data_dir());
  fs::create_symlink(root_ / "elsewhere" / "config.json", file_path(FrontendFile::config));
  ASSERT_TRUE(save_frontend_file(FrontendFile::config, "{\"linked\":true}").ok);
  EXPECT_TRUE(fs::is_symlink(file_path(FrontendFile::config)));
  EXPECT_EQ(read(root_ / "elsewhere" / "config.json"), "{\"linked\":true}");
  EXPECT_EQ(load_frontend_file(FrontendFile::config).text, "{\"linked\":true}");
}

TEST_F(FileStoreTest, DataFolderFollowsTheEnvironment) {
  struct Case {
    const char* name;
    // No value means the variable is unset, while an empty string means it is set to nothing; both
    // lead to the folder under the home directory.
    std::optional<std::string> xdg;
    fs::path expected;  // relative to the test root
  };
  const Case cases[] = {
      {"XDG_DATA_HOME set", "xdg", "xdg/com.nuvolet.desktop"},
      {"XDG_DATA_HOME empty", "", "home/.local/share/com.nuvolet.desktop"},
      {"XDG_DATA_HOME relative", "relative/data", "home/.local/share/com.nuvolet.desktop"},
      {"XDG_DATA_HOME unset", std::nullopt, "home/.local/share/com.nuvolet.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unset case is handled first because the other branches read the value. "xdg" is joined
    // to the test root to make it absolute, while "relative/data" is passed as it stands, since a
    // relative path is to be ignored.
    if (!c.xdg) ::unsetenv("XDG_DATA_HOME");
    else if (c.xdg->empty() || !c.xdg->starts_with("xdg")) ::setenv("XDG_DATA_HOME", c.xdg->c_str(), 1);
    else ::setenv("XDG_DATA_HOME", (root_ / *c.xdg).c_str(), 1);
    const StoreResult r = frontend_file_path(FrontendFile::memory);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(fs::path(r.text), root_ / c.expected / "frontend-memory.json");
    EXPECT_TRUE(fs::is_directory(root_ / c.expected));  // created with its missing parents
  }
}

TEST_F(FileStoreTest, FolderThatCannotBeCreatedFailsEveryCommand) {
  // A regular file stands where a parent folder is needed, so creating the data folder fails with
  // ENOTDIR, number 20. The payload saved below is valid, otherwise its own error would come
  // first.
  write(root_ / "blocker", "a file where the data folder's parent should be");
  ::setenv("XDG_DATA_HOME", (root_ / "blocker").c_str(), 1);
  for (FrontendFile file : kAllFiles) {
    const StoreResult loaded = load_frontend_file(file);
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.error, "failed to create app data dir: Not a directory (errno 20)");
    const StoreResult saved = save_frontend_file(file, "[]");
    EXPECT_EQ(saved.error, "failed to create app data dir: Not a directory (errno 20)");
  }
}

TEST(Utf8Check, AcceptsEveryWellFormedSequence) {
  EXPECT_EQ(utf8_error(""), "");
  EXPECT_EQ(utf8_error("plain ascii"), "");
  // One sequence of each length from two to four bytes, then \xF4\x8F\xBF\xBF, which is U+10FFFF,
  // the highest code point. The refused \xF4\x90\x80\x80 would be the very next one.
  EXPECT_EQ(utf8_error("\xC3\xA9 \xE4\xBA\x91 \xF0\x9F\x90\xB1 \xF4\x8F\xBF\xBF"), "");
  EXPECT_NE(utf8_error("\xC0\xAF"), "");          // overlong
  EXPECT_NE(utf8_error("\xF4\x90\x80\x80"), "");  // above U+10FFFF
  EXPECT_NE(utf8_error("\xE0\x80\xAF"), "");      // overlong three-byte form
}

}  // namespace
}  // namespace nuvolet
