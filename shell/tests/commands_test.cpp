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
      {"quit_app", "quit 0"},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    windows_.calls.clear();
    const CommandOutcome r = run(name, json{{"ignored", 1}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value_json, "null");
    EXPECT_THAT(windows_.calls, ElementsAre(call));
  }
}

TEST_F(CommandsTest, EveryNamedCommandExistsAndNoOther) {
  for (const char* name : {"show_main_window", "hide_model_window", "quit_app", "get_backend_base_url",
                           "load_frontend_config_file", "save_frontend_history_file"}) {
    EXPECT_TRUE(is_command(name)) << name;
  }
  const CommandOutcome r = run("delete_everything");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "command delete_everything not found");
  EXPECT_THAT(windows_.calls, IsEmpty());
}

TEST_F(CommandsTest, BackendBaseUrlFollowsTheEnvironmentAtEveryCall) {
  struct Case {
    const char* name;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) ::setenv("NUVOLET_BACKEND_URL", c.value->c_str(), 1);
    else ::unsetenv("NUVOLET_BACKEND_URL");
    const CommandOutcome r = run("get_backend_base_url");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(json::parse(r.value_json), json(c.expected));
  }
}

TEST_F(CommandsTest, LoadAnswersTheStoredTextAsAJsonString) {
  EXPECT_EQ(run("load_frontend_config_file").value_json, "\"{}\"");
  EXPECT_EQ(run("load_frontend_memory_file").value_json, "\"[]\"");
  EXPECT_EQ(run("load_frontend_history_file").value_json, "\"[]\"");

  const std::string text = "{ \"character_scale\" : 1.25 , \"名字\": \"小云\" }\n";
  const CommandOutcome saved = run("save_frontend_config_file", json{{"payload", text}, {"extra", true}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value_json, "null");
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
  for (const char* command : {"save_frontend_config_file", "save_frontend_memory_file", "save_frontend_history_file"}) {
    for (const auto& [args, detail] : cases) {
      SCOPED_TRACE(std::string(command) + " " + args.dump());
      const CommandOutcome r = run(command, args);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, "invalid argument `payload` of command " + std::string(command) + ": " + detail);
    }
  }
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(CommandsTest, FileErrorsReachTheDocumentAsTheCommandsError) {
  const CommandOutcome bad_payload = run("save_frontend_config_file", json{{"payload", "hello"}});
  EXPECT_FALSE(bad_payload.ok);
  EXPECT_THAT(bad_payload.error, StartsWith("invalid frontend config payload: parse error at line 1, column 1"));

  write(data_dir() / "frontend-history.json", "");
  const CommandOutcome empty = run("load_frontend_history_file");
  EXPECT_FALSE(empty.ok);
  EXPECT_THAT(empty.error, StartsWith("invalid frontend history json: "));
}

}  // namespace
}  // namespace nuvolet
