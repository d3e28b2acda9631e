/*
 * Runs shell commands by name with JSON arguments against a fake set of windows and a temporary
 * data folder, then checks the answer, the calls the windows received and the files left behind.
 * An outcome carries either a value as JSON text or an error message. Most tests use the
 * synchronous path; one uses the asynchronous path, where file work is held back to show the order
 * of the replies. The fake windows also supply inputs, namely the character window's position and
 * the backend's status, so a test sets these before it runs the command that reads them.
 */
#include "nuvolet/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_windows.hpp"
#include "nuvolet/file_store.hpp"
#include "temp_data_home.hpp"

namespace nuvolet {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Commands in one test share the same fake windows, so recorded calls, shapes and a set position
// carry over from one run to the next. GoogleTest builds a new fixture for each test, so nothing
// in windows_ leaks between tests.
class CommandsTest : public testing::TempDataHome {
 protected:
  CommandOutcome run(std::string_view name, const json& args = json::object()) { return run_command(name, args, windows_); }
  testing::FakeWindows windows_;
};

TEST_F(CommandsTest, WindowCommandsAddressTheirWindowAndAnswerNull) {
  const std::pair<const char*, const char*> cases[] = {
      {"show_main_window", "show main"},         {"hide_main_window", "hide main"},
      {"show_chat_window", "show chat"},         {"hide_chat_window", "hide chat"},
      {"show_settings_window", "show settings"}, {"hide_settings_window", "hide settings"},
      {"show_model_window", "show model"},       {"hide_model_window", "hide model"},
      {"quit_app", "quit 0"},                    {"character_ready", "character ready"},
      {"reset_character_place", "reset character place"},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // The recorded calls pile up otherwise, and ElementsAre would then see those of earlier cases
    // too.
    windows_.calls.clear();
    // A key the command does not know must not make it fail.
    const CommandOutcome r = run(name, json{{"ignored", 1}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value_json, "null");
    EXPECT_THAT(windows_.calls, ElementsAre(call));
  }
}

TEST_F(CommandsTest, EveryNamedCommandExistsAndNoOther) {
  for (const char* name : {"show_main_window", "hide_model_window", "quit_app", "get_backend_base_url",
                           "load_frontend_config_file", "save_frontend_history_file", "get_autostart_enabled",
                           "set_autostart_enabled", "set_character_input_shape", "get_backend_status", "get_backend_token",
                           "character_ready", "reset_character_place"}) {
    EXPECT_TRUE(is_command(name)) << name;
  }
  // An unknown name comes back as an ordinary failed outcome, not an exception, and no window is
  // touched.
  const CommandOutcome r = run("delete_everything");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "command delete_everything not found");
  EXPECT_THAT(windows_.calls, IsEmpty());
}

TEST_F(CommandsTest, BackendBaseUrlFollowsTheEnvironmentAtEveryCall) {
  struct Case {
    const char* name;
    // nullopt removes the variable, which differs from setting it to an empty string: the first
    // gives the default address, the second an empty answer.
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "http://127.0.0.1:8080"},
      {"set", "http://127.0.0.1:9123", "http://127.0.0.1:9123"},
      {"surrounding spaces kept", "  http://example.test:8080/ ", "  http://example.test:8080/ "},
      {"empty", "", ""},
      {"not a URL, unchecked", "not a url", "not a url"},
      {"invalid UTF-8", "http://\xFF\xFE", "http://127.0.0.1:8080"},
  };
  // The variable changes between calls in one process, so a value cached at the first call would
  // fail the later cases. Bytes that are not UTF-8 cannot be carried in JSON text, and that case
  // expects the default address.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) ::setenv("NUVOLET_BACKEND_URL", c.value->c_str(), 1);
    else ::unsetenv("NUVOLET_BACKEND_URL");
    const CommandOutcome r = run("get_backend_base_url");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(json::parse(r.value_json), json(c.expected));
  }
}

// The document learns the backend's secret from the shell: the variable when set, else the data
// folder's file, which the backend reads as well (the shell makes it when it starts first).
TEST_F(CommandsTest, BackendTokenFollowsTheVariableElseTheDataFoldersFile) {
  testing::SavedEnv saved("NUVOLET_BACKEND_TOKEN");
  // The token is refused for a local backend that has not proved itself, so proven must be set
  // before the lookup order can be tested.
  windows_.backend = {.state = "external", .message = "", .url = "http://127.0.0.1:8080", .proven = true};
  ::setenv("NUVOLET_BACKEND_TOKEN", "from-the-environment-0123", 1);
  CommandOutcome r = run("get_backend_token");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::parse(r.value_json), "from-the-environment-0123");
  // With the variable set, the file is neither needed nor created.
  EXPECT_FALSE(fs::exists(data_dir() / "backend.token"));

  ::unsetenv("NUVOLET_BACKEND_TOKEN");
  r = run("get_backend_token");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string made = json::parse(r.value_json).get<std::string>();
  EXPECT_EQ(made.size(), 64u);
  // The file ends in a newline that the answer leaves out, so whoever reads the file must strip it
  // to get the same 64 characters.
  EXPECT_EQ(read(data_dir() / "backend.token"), made + "\n");
  // Read and write for the owner and nothing for group or others, compared exactly, so a looser or
  // a tighter mode both fail.
  EXPECT_EQ(fs::status(data_dir() / "backend.token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A second call must return the stored token; making a new one would break the match with a
  // backend that has already read the file.
  EXPECT_EQ(json::parse(run("get_backend_token").value_json), made);

  ::setenv("NUVOLET_BACKEND_TOKEN", "short", 1);
  // A variable that is set but unacceptable is an error. It does not fall back to the file,
  // although a good one exists by now.
  r = run("get_backend_token");
  EXPECT_FALSE(r.ok);
  // The refused value must not be repeated in the message, so the message cannot contain the word
  // "short" in any sense.
  EXPECT_EQ(r.error.find("short"), std::string::npos) << r.error;
}

// The page gets the secret only for a service that proved it holds it, or one reached over https;
// never for a local address whose listener has not proved itself (another program on the port)
// nor over plain http to another machine. The address it is told is where the shell has the
// backend (the fallback one when it started it there).
TEST_F(CommandsTest, TheSecretGoesOnlyToAServiceThatCanBeTrustedWithIt) {
  testing::SavedEnv saved("NUVOLET_BACKEND_TOKEN");
  ::setenv("NUVOLET_BACKEND_TOKEN", "from-the-environment-0123", 1);
  struct Case {
    // Filled by position in the table below: state, message, url, proven.
    BackendStatus status;
    bool handed;
    const char* refusal;
  };
  // For local addresses the proven flag decides, not the state: "disabled" appears once refused
  // and once handed over. For remote ones the scheme decides, in either letter case, even though
  // proven is false.
  const Case cases[] = {
      {{"starting", "", "http://127.0.0.1:8080", false}, false, "has not proved"},
      {{"conflict", "端口", "http://127.0.0.1:8080", false}, false, "has not proved"},
      {{"disabled", "", "http://127.0.0.1:8080", false}, false, "has not proved"},
      {{"external", "", "http://127.0.0.1:8080", true}, true, ""},
      {{"started", "", "http://127.0.0.1:41234", true}, true, ""},
      {{"disabled", "", "http://localhost:9000", true}, true, ""},
      {{"remote", "", "https://companion.example/api", false}, true, ""},
      {{"remote", "", "HTTPS://companion.example", false}, true, ""},
      {{"remote", "", "http://companion.example:8080", false}, false, "clear text"},
      {{"remote", "", "http://192.168.1.5:8080", false}, false, "clear text"},
      {{"remote", "", "ftp://companion.example", false}, false, "neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.state + " " + c.status.url);
    windows_.backend = c.status;
    const CommandOutcome r = run("get_backend_token");
    EXPECT_EQ(r.ok, c.handed) << r.error;
    if (c.handed) EXPECT_EQ(json::parse(r.value_json), "from-the-environment-0123");
    else EXPECT_NE(r.error.find(c.refusal), std::string::npos) << r.error;
    // Checked for refused cases too: an error text must not carry the secret.
    EXPECT_EQ(r.error.find("from-the-environment"), std::string::npos);
    // The address is told even where the token is withheld.
    EXPECT_EQ(json::parse(run("get_backend_base_url").value_json), c.status.url);
  }
}

TEST_F(CommandsTest, LoadAnswersTheStoredTextAsAJsonString) {
  // Files that do not exist yet read as an empty record, an object for the config and an array for
  // the other two. The quotes are part of the answer, because the file's text is sent as a JSON
  // string and the page parses it a second time.
  EXPECT_EQ(run("load_frontend_config_file").value_json, "\"{}\"");
  EXPECT_EQ(run("load_frontend_memory_file").value_json, "\"[]\"");
  EXPECT_EQ(run("load_frontend_history_file").value_json, "\"[]\"");

  // The odd spacing, the non-ASCII key and the final newline would not survive parsing and writing
  // out again, so equality shows the text is stored untouched.
  const std::string text = "{ \"character_scale\" : 1.25 , \"名字\": \"小云\" }\n";
  const CommandOutcome saved = run("save_frontend_config_file", json{{"payload", text}, {"extra", true}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(json::parse(saved.value_json).get<std::string>(), text) << "a save answers the text as stored";
  EXPECT_EQ(json::parse(run("load_frontend_config_file").value_json).get<std::string>(), text);
}

TEST_F(CommandsTest, SaveWithoutATextPayloadIsRefusedBeforeItRuns) {
  const std::pair<json, std::string> cases[] = {
      {json::object(), "missing required key payload"},
      {json{{"Payload", "[]"}}, "missing required key payload"},
      {json(nullptr), "missing required key payload"},
      {json::array({"[]"}), "missing required key payload"},
      {json{{"payload", json::array()}}, "expected a string, found an array"},
      {json{{"payload", json{{"a", 1}}}}, "expected a string, found an object"},
      {json{{"payload", nullptr}}, "expected a string, found null"},
      {json{{"payload", 42}}, "expected a string, found a number"},
  };
  // Argument checks are the same for the three save commands: keys are case-sensitive, arguments
  // that are no object count as lacking the key, and a payload that is not a string is named by
  // its JSON type.
  for (const char* command : {"save_frontend_config_file", "save_frontend_memory_file", "save_frontend_history_file"}) {
    for (const auto& [args, detail] : cases) {
      SCOPED_TRACE(std::string(command) + " " + args.dump());
      const CommandOutcome r = run(command, args);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, "invalid argument `payload` of command " + std::string(command) + ": " + detail);
    }
  }
  // Refusal comes before any file work, so not even the data folder has been created.
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(CommandsTest, FileErrorsReachTheDocumentAsTheCommandsError) {
  // The payload is a string, so it passes the argument check and fails later, when its text is
  // parsed as JSON.
  const CommandOutcome bad_payload = run("save_frontend_config_file", json{{"payload", "hello"}});
  EXPECT_FALSE(bad_payload.ok);
  EXPECT_THAT(bad_payload.error, StartsWith("invalid frontend config payload: parse error at line 1, column 1"));

  // An existing but empty file is an error, unlike a missing one, which loads as "[]".
  write(data_dir() / "frontend-history.json", "");
  const CommandOutcome empty = run("load_frontend_history_file");
  EXPECT_FALSE(empty.ok);
  EXPECT_THAT(empty.error, StartsWith("invalid frontend history json: "));
}

TEST_F(CommandsTest, SavedSettingsRecordCarriesTheShellsPlaceOfTheCharacterWindow) {
  const std::string text = R"({"character_name": "小云", "window_x": 100, "window_y": 100})";
  ASSERT_TRUE(run("save_frontend_config_file", json{{"payload", text}}).ok);
  EXPECT_EQ(read(data_dir() / "frontend-config.json"), text) << "nothing placed yet: saved as sent";

  // From here on the shell knows a position, and it replaces the 100, 100 sent by the page while
  // the other keys stay.
  windows_.position = ScreenPoint{864, 408};
  ASSERT_TRUE(run("save_frontend_config_file", json{{"payload", text}}).ok);
  const json saved = json::parse(read(data_dir() / "frontend-config.json"));
  EXPECT_EQ(saved["window_x"], 864);
  EXPECT_EQ(saved["window_y"], 408);
  EXPECT_EQ(saved["character_name"], "小云");

  // Other files, and records that are no JSON object, are stored exactly as sent.
  ASSERT_TRUE(run("save_frontend_memory_file", json{{"payload", "[ ]"}}).ok);
  // The position is still set at this point, so the unchanged text shows that it is merged into
  // the config record alone.
  EXPECT_EQ(read(data_dir() / "frontend-memory.json"), "[ ]");
  ASSERT_TRUE(run("save_frontend_config_file", json{{"payload", "[1, 2]"}}).ok);
  EXPECT_EQ(read(data_dir() / "frontend-config.json"), "[1, 2]");
}

TEST_F(CommandsTest, FileCommandsAnswerOnceTheirJobHasRunAndOtherCommandsAtOnce) {
  windows_.hold_file_jobs = true;
  std::vector<std::string> replies;
  // Replies are recorded in order of arrival, not of sending. The callback refers to the local
  // vector, so held jobs may run only while this test body is active.
  auto send = [&](const char* name, const json& args = json::object()) {
    run_command_async(name, args, windows_, [&replies](const CommandOutcome& r) {
      replies.push_back(r.ok ? r.value_json : "error: " + r.error);
    });
  };
  windows_.position = ScreenPoint{10, 20};
  send("save_frontend_config_file", json{{"payload", R"({"character_name": "小云"})"}});
  send("load_frontend_config_file");
  send("save_frontend_memory_file", json{{"payload", 7}});
  send("get_backend_base_url");
  // The refused save and the other command answer now; the file work waits for its thread.
  EXPECT_THAT(replies, ElementsAre(StartsWith("error: invalid argument `payload`"), "\"http://127.0.0.1:8080\""));
  // Only the valid save and the load were queued; the refused save never became a job.
  EXPECT_EQ(windows_.held_jobs.size(), 2u);
  EXPECT_FALSE(fs::exists(data_dir() / "frontend-config.json"));

  windows_.position = ScreenPoint{30, 40};  // moved after the save was sent: the save keeps its place
  // Jobs run in the order they were sent, so the load sees what the save wrote.
  windows_.run_held_jobs();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[2], replies[3]) << "the save answers what the load then reads";
  // Parsed twice: the reply is a JSON string, and its content is the record.
  const json loaded = json::parse(json::parse(replies[3]).get<std::string>());
  EXPECT_EQ(loaded["character_name"], "小云");
  // 10 is the position at the time of sending; 30 would mean it was read when the job ran.
  EXPECT_EQ(loaded["window_x"], 10);
}

TEST_F(CommandsTest, AutostartCommandsWriteAndRemoveTheEntry) {
  // Points the autostart folder into the temporary directory, so the test does not touch the real
  // login entries of whoever runs it.
  testing::SavedEnv config("XDG_CONFIG_HOME");
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  const fs::path entry = root_ / "config" / "autostart" / "com.nuvolet.desktop.desktop";
  EXPECT_EQ(run("get_autostart_enabled").value_json, "false");
  // Setting answers the resulting state, so the page needs no second call to learn it.
  EXPECT_EQ(run("set_autostart_enabled", json{{"enabled", true}}).value_json, "true");
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(run("get_autostart_enabled").value_json, "true");
  EXPECT_EQ(run("set_autostart_enabled", json{{"enabled", false}}).value_json, "false");
  EXPECT_FALSE(fs::exists(entry));
  // Only a JSON boolean counts: neither "yes" nor 1 is converted, and the entry stays removed.
  for (const json& args : {json::object(), json{{"enabled", "yes"}}, json{{"enabled", 1}}}) {
    const CommandOutcome r = run("set_autostart_enabled", args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "invalid argument `enabled` of command set_autostart_enabled: expected a boolean");
  }
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(CommandsTest, InputShapeTakesWholePixelRectanglesOrRefusesTheCall) {
  // Fractions widen the rectangle to whole pixels: x 10.5 becomes 10 and width 100.2 becomes 101,
  // so it ends at 111 and still covers the requested right edge at 110.7.
  const CommandOutcome set = run("set_character_input_shape",
                                 json{{"rects", json::array({json{{"x", 10.5}, {"y", 20}, {"width", 100.2}, {"height", 50}},
                                                             json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 9}}})}});
  ASSERT_TRUE(set.ok) << set.error;
  ASSERT_EQ(windows_.shapes.size(), 1u);
  ASSERT_EQ(windows_.shapes[0].size(), 1u) << "an empty rectangle is dropped";
  const ScreenRect r = windows_.shapes[0][0];
  EXPECT_EQ((std::array{r.x, r.y, r.width, r.height}), (std::array{10, 20, 101, 50}));

  // An empty list is valid and reaches the window as an empty shape, unlike a missing list, which
  // is refused below.
  ASSERT_TRUE(run("set_character_input_shape", json{{"rects", json::array()}}).ok);
  EXPECT_TRUE(windows_.shapes.back().empty());

  json too_many = json::array();
  // The <= makes one rectangle more than the limit.
  for (std::size_t i = 0; i <= kMaxInputShapeRects; ++i) too_many.push_back({{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}});
  // One bad rectangle refuses the whole call. A negative width is an error whereas a zero width
  // was merely dropped, and 1e12 is a number but does not fit a 32-bit coordinate.
  const json refused[] = {
      json::object(),
      json{{"rects", "all"}},
      json{{"rects", json::array({json{{"x", 1}, {"y", 2}, {"width", 3}}})}},
      json{{"rects", json::array({json{{"x", 1}, {"y", 2}, {"width", -3}, {"height", 4}}})}},
      json{{"rects", json::array({json{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}})}},
      json{{"rects", json::array({json{{"x", 1e12}, {"y", 2}, {"width", 3}, {"height", 4}}})}},
      json{{"rects", json::array({42})}},
      json{{"rects", too_many}},
  };
  const std::size_t before = windows_.shapes.size();
  for (const json& args : refused) {
    // Cut to 80 characters because the oversized list would flood the trace.
    SCOPED_TRACE(args.dump().substr(0, 80));
    const CommandOutcome r = run("set_character_input_shape", args);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.error, StartsWith("invalid argument `rects` of command set_character_input_shape: "));
  }
  EXPECT_EQ(windows_.shapes.size(), before) << "a refused call changes nothing";
}

TEST_F(CommandsTest, BackendStatusAnswersWhatTheShellFound) {
  windows_.backend = {"conflict", "端口 8080 已被其他程序占用，伙伴服务无法启动", "http://127.0.0.1:8080"};
  const json status = json::parse(run("get_backend_status").value_json);
  // Whole objects are compared, so an additional key in the answer, such as the proven flag, would
  // fail the test.
  EXPECT_EQ(status, (json{{"state", "conflict"}, {"message", windows_.backend.message}, {"url", "http://127.0.0.1:8080"}}));
}

}  // namespace
}  // namespace nuvolet
