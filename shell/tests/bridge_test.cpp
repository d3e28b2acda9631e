/*
 * Exercises the bridge between the pages and the shell: each test sends a JSON message as a given
 * window and address, then checks the JSON reply and what reached the application. The fake host
 * writes its calls down as lines of text, and the fake windows do the same for commands, so one
 * list shows both the arguments and their order. Refusals are checked twice over: by the exact
 * error text, and in many tests by an empty list of calls. The data home is temporary, so that
 * commands which store files start from nothing.
 */
#include "nuvolet/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_windows.hpp"
#include "temp_data_home.hpp"

namespace nuvolet {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands in for the application behind the bridge. It judges nothing itself, so a refusal seen in
// a test comes from the bridge.
class FakeHost : public BridgeHost {
 public:
  CommandOutcome window_operation(std::string_view target, std::string_view op, const json& args) override {
    // dump writes object members sorted by name, so the expected lines have height before width
    // even when the message had them the other way round.
    calls.push_back("window " + std::string(target) + " " + std::string(op) + " " + args.dump());
    // The answer is JSON text, which the bridge puts into the reply as a value: the text null
    // arrives as null, not as a string.
    return CommandOutcome::success(window_answer);
  }
  void emit(std::optional<std::string_view> target, std::string_view event, std::string_view payload,
            std::string_view source) override {
    // An absent target, meaning all windows, is written as "*" to tell it from a label.
    calls.push_back("emit " + std::string(target.value_or("*")) + " " + std::string(event) + " " +
                    std::string(payload) + " from " + std::string(source));
  }
  void open_dialog(std::string_view label, const OpenDialogOptions& o,
                   std::function<void(CommandOutcome)> reply) override {
    // The two flags print as 0 or 1, and an absent title or path as "-". The folder button and
    // filters are added only when present, so simple dialogs keep a short line.
    calls.push_back("open " + std::string(label) + " dir=" + std::to_string(o.directory) + " multi=" +
                    std::to_string(o.multiple) + " title=" + o.title.value_or("-") + " path=" +
                    o.default_path.value_or("-"));
    if (o.folder_button) calls.back() += " folder=" + *o.folder_button;
    for (auto& f : o.filters) {
      calls.back() += " filter=" + f.name + ":";
      for (auto& p : f.patterns) calls.back() += p + ";";
    }
    // The dialog stays open until a test calls this function, as it would until the user chose.
    // There is one slot, so a second dialog replaces the first.
    pending_dialog = std::move(reply);
  }
  void message_box(std::string_view label, const MessageBoxOptions& o) override {
    // There is no reply function here: the bridge has to answer a message box by itself.
    calls.push_back("message " + std::string(label) + " " + o.message + " title=" + o.title.value_or("-") +
                    " kind=" + std::to_string(static_cast<int>(o.kind)));
  }
  void log(std::string_view label, LogLevel level, std::string_view text) override {
    // Uses the shell's own line format, so the log test checks that format as well.
    calls.push_back(format_console_line(label, level, text));
  }
  void document_started(std::string_view label) override { calls.push_back("started " + std::string(label)); }

  std::vector<std::string> calls;
  // What the next window operations answer, as JSON text; a test sets it before sending.
  std::string window_answer = "null";
  std::function<void(CommandOutcome)> pending_dialog;
};

class BridgeTest : public testing::TempDataHome {
 protected:
  // Sends one message and returns the replies it produced so far.
  std::vector<json> send(std::string_view message, std::string_view label = "main",
                         std::string_view uri = "nuvolet://localhost/index.html") {
    // The callback writes to the fixture and not to a local, because a dialog's reply arrives
    // after send has returned. A reply that is not valid JSON makes parse throw and so fails the
    // test.
    handle_bridge_message(label, uri, message, host_, windows_,
                          [this](std::string reply) { replies_.push_back(json::parse(reply)); });
    // A copy of the replies so far, counting those of earlier sends; later replies show only in
    // replies_.
    return replies_;
  }
  // For messages answered at once. It forgets earlier replies and wants exactly one, so both
  // silence and a double answer fail. An opened dialog has to go through send, since it has no
  // reply yet.
  json send_one(std::string_view message, std::string_view label = "main",
                std::string_view uri = "nuvolet://localhost/index.html") {
    replies_.clear();
    auto r = send(message, label, uri);
    EXPECT_EQ(r.size(), 1u) << message;
    // With no reply, a null value lets the comparison fail normally instead of calling front on an
    // empty list.
    return r.empty() ? json() : r.front();
  }
  static json failure(const std::string& text) { return json{{"ok", false}, {"error", text}}; }
  static json success(const json& value = nullptr) { return json{{"ok", true}, {"value", value}}; }

  FakeHost host_;
  testing::FakeWindows windows_;
  std::vector<json> replies_;
};

// Each sender tries an invoke, an emit and a window message that would be fine from a proper page,
// so the sender alone can be the cause of the refusal.
TEST_F(BridgeTest, SendersOutsideTheDocumentOrTheFourWindowsAreRefused) {
  struct Case {
    const char* label;
    const char* uri;
    const char* error;
  };
  const char* kOrigin = "the shell bridge answers only documents from nuvolet://localhost";
  const Case cases[] = {
      {"main", "https://example.com/", kOrigin},
      {"main", "http://localhost/index.html", kOrigin},
      {"main", "nuvolet://localhost.example.com/index.html", kOrigin},
      {"main", "nuvolet://localhost@example.com/", kOrigin},
      {"main", "nuvolet://localhostx/index.html", kOrigin},
      {"main", "about:blank", kOrigin},
      {"main", "", kOrigin},
      {"popup", "nuvolet://localhost/index.html", "the shell bridge is not available to window \"popup\""},
      {"", "nuvolet://localhost/index.html", "the shell bridge is not available to window \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.uri);
    for (const char* message : {R"({"type":"invoke","cmd":"show_chat_window"})",
                                R"({"type":"emit","event":"x","payload":1,"target":null})",
                                R"({"type":"window","op":"setSize","args":{"width":1,"height":1}})"}) {
      EXPECT_EQ(send_one(message, c.label, c.uri), failure(c.error));
    }
  }
  // The error reply alone would not prove that the operation was held back, so both fakes must
  // have seen nothing.
  EXPECT_THAT(host_.calls, IsEmpty());
  EXPECT_THAT(windows_.calls, IsEmpty());
}

// The error names the missing permission, with the operation's camel case turned into dashes:
// setIgnoreCursorEvents becomes allow-set-ignore-cursor-events.
TEST_F(BridgeTest, OperationsOutsideThePermissionSetAreRefusedAndChangeNothing) {
  // The hide aimed at "nowhere" gets the permission error and not the one about unknown windows,
  // which fixes the order: the operation is checked before the label.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"window","op":"hide"})",
       "window.hide not allowed. Permissions associated with this command: window:allow-hide"},
      {R"({"type":"window","op":"close","label":"chat"})",
       "window.close not allowed. Permissions associated with this command: window:allow-close"},
      {R"({"type":"window","op":"destroy"})",
       "window.destroy not allowed. Permissions associated with this command: window:allow-destroy"},
      {R"({"type":"window","op":"setIgnoreCursorEvents","args":{"ignore":true}})",
       "window.setIgnoreCursorEvents not allowed. Permissions associated with this command: "
       "window:allow-set-ignore-cursor-events"},
      {R"({"type":"window","op":"hide","label":"nowhere"})",
       "window.hide not allowed. Permissions associated with this command: window:allow-hide"},
      {R"({"type":"dialog","op":"confirm","args":{"message":"sure?"}})",
       "dialog.confirm not allowed. Permissions associated with this command: dialog:allow-confirm"},
      {R"({"type":"dialog","op":"save"})",
       "dialog.save not allowed. Permissions associated with this command: dialog:allow-save"},
  };
  for (const auto& [message, error] : cases) {
    EXPECT_EQ(send_one(message), failure(error)) << message;
  }
  EXPECT_THAT(host_.calls, IsEmpty());
  EXPECT_THAT(windows_.calls, IsEmpty());
}

// Without a label, or with null, an operation acts on the sender's own window; a label lets one
// window act on another, as settings does on main.
TEST_F(BridgeTest, GrantedWindowOperationsReachTheHostWithCheckedArguments) {
  host_.window_answer = R"({"width":800,"height":1200})";
  EXPECT_EQ(send_one(R"({"type":"window","op":"innerSize"})"), success(json{{"width", 800}, {"height", 1200}}));
  host_.window_answer = "null";
  // The member "extra" must not reach the host, while the fraction in 380.5 must survive. The
  // expected line below shows both.
  EXPECT_EQ(send_one(R"({"type":"window","op":"setSize","args":{"width":380.5,"height":500,"extra":1}})", "chat"),
            success());
  EXPECT_EQ(send_one(R"({"type":"window","op":"setPosition","label":"main","args":{"x":-20,"y":40}})", "settings"),
            success());
  EXPECT_EQ(send_one(R"({"type":"window","op":"show","label":null})", "model"), success());
  EXPECT_EQ(send_one(R"({"type":"window","op":"startDragging"})"), success());
  EXPECT_THAT(host_.calls, ElementsAre("window main innerSize {}",
                                       "window chat setSize {\"height\":500,\"width\":380.5}",
                                       "window main setPosition {\"x\":-20,\"y\":40}",
                                       "window model show {}",
                                       "window main startDragging {}"));
  // The list of granted operations and the single check must agree, or an operation could be
  // announced and then refused.
  for (std::string_view op : granted_window_operations()) EXPECT_TRUE(window_operation_allowed(op)) << op;
}

// A missing number gets the same error as a bad one, so the page learns the accepted range in both
// cases. When both coordinates are absent, x is the one reported.
TEST_F(BridgeTest, MalformedWindowCallsAreRefusedBeforeTheHost) {
  // Sizes must lie above 0 and up to 32767, so 32767.5 is already too large. Positions may be
  // negative and reach 16777216 either way, which is 1 << 24, the limit that stored_position uses
  // too.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"window","op":"setSize","args":{"width":0,"height":10}})",
       "invalid argument `width` of window setSize: expected a positive number up to 32767"},
      {R"({"type":"window","op":"setSize","args":{"width":10}})",
       "invalid argument `height` of window setSize: expected a positive number up to 32767"},
      // Numbers that no whole pixel can hold are refused where they enter.
      {R"({"type":"window","op":"setSize","args":{"width":1e300,"height":10}})",
       "invalid argument `width` of window setSize: expected a positive number up to 32767"},
      {R"({"type":"window","op":"setSize","args":{"width":10,"height":32767.5}})",
       "invalid argument `height` of window setSize: expected a positive number up to 32767"},
      {R"({"type":"window","op":"setPosition","args":{"x":"1","y":2}})",
       "invalid argument `x` of window setPosition: expected a number from -16777216 to 16777216"},
      {R"({"type":"window","op":"setPosition","args":{"x":1,"y":-1e300}})",
       "invalid argument `y` of window setPosition: expected a number from -16777216 to 16777216"},
      {R"({"type":"window","op":"monitorFromPoint","args":{"x":3e9,"y":0}})",
       "invalid argument `x` of window monitorFromPoint: expected a number from -16777216 to 16777216"},
      {R"({"type":"window","op":"monitorFromPoint"})",
       "invalid argument `x` of window monitorFromPoint: expected a number from -16777216 to 16777216"},
      {R"({"type":"window","op":"show","label":"devtools"})", "window \"devtools\" is not one of this application's windows"},
      {R"({"type":"window","op":"show","label":7})", "invalid argument `label` of window message: expected a string"},
      {R"({"type":"window"})", "invalid argument `op` of window message: expected a string"},
  };
  for (const auto& [message, error] : cases) EXPECT_EQ(send_one(message), failure(error)) << message;
  EXPECT_THAT(host_.calls, IsEmpty());
}

// Commands go to the fake windows and not to the host. The memory file steps depend on their
// order: the first load finds nothing saved and answers an empty list, and the load after the save
// must give back what was stored.
TEST_F(BridgeTest, InvokeRunsTheCommand) {
  EXPECT_EQ(send_one(R"({"type":"invoke","cmd":"show_chat_window","args":{}})"), success());
  EXPECT_EQ(send_one(R"({"type":"invoke","cmd":"hide_main_window"})", "chat"), success());
  EXPECT_THAT(windows_.calls, ElementsAre("show chat", "hide main"));
  // The value is the file's text as a JSON string, not a parsed list, so it is compared with the
  // string "[]".
  EXPECT_EQ(send_one(R"({"type":"invoke","cmd":"load_frontend_memory_file"})"), success("[]"));
  EXPECT_EQ(send_one(R"({"type":"invoke","cmd":"save_frontend_memory_file","args":{"payload":"[1]"}})"), success("[1]"))
      << "a save answers the text as stored";
  EXPECT_EQ(send_one(R"({"type":"invoke","cmd":"load_frontend_memory_file"})"), success("[1]"));
  // The payload must be text already; a list is refused and not turned into text, and the error
  // names the type that was found.
  EXPECT_EQ(send_one(R"({"type":"invoke","cmd":"save_frontend_memory_file","args":{"payload":[1]}})"),
            failure("invalid argument `payload` of command save_frontend_memory_file: expected a string, found an array"));
  EXPECT_EQ(send_one(R"({"type":"invoke","cmd":"open_terminal"})"), failure("command open_terminal not found"));
}

// A payload or target left out is treated as null, so the third event goes to all windows and
// carries null.
TEST_F(BridgeTest, EventsGoToOneWindowOrToAll) {
  EXPECT_EQ(send_one(R"({"type":"emit","event":"scale-change-requested","payload":{"scale":1.2},"target":"main"})",
                     "settings"),
            success());
  // The text outside ASCII must arrive as it was sent, without being turned into escapes.
  EXPECT_EQ(send_one(R"({"type":"emit","event":"chat-open-requested","payload":"早上好","target":null})"), success());
  EXPECT_EQ(send_one(R"({"type":"emit","event":"model-switch-requested"})", "model"), success());
  EXPECT_THAT(host_.calls, ElementsAre("emit main scale-change-requested {\"scale\":1.2} from settings",
                                       "emit * chat-open-requested \"早上好\" from main",
                                       "emit * model-switch-requested null from model"));
  // Forgets the three accepted events, so that the final check speaks only of the refused ones.
  host_.calls.clear();
  EXPECT_EQ(send_one(R"({"type":"emit","event":"x","target":"elsewhere"})"),
            failure("window \"elsewhere\" is not one of this application's windows"));
  // The space is what breaks the rule; the dashes in the names above are allowed.
  EXPECT_EQ(send_one(R"({"type":"emit","event":"bad name","target":null})"),
            failure("invalid argument `event` of emit: expected a non-empty name of letters, digits, '-', '/', ':' and '_'"));
  EXPECT_EQ(send_one(R"({"type":"emit","event":"x","target":3})"),
            failure("invalid argument `target` of emit: expected a window label or null"));
  EXPECT_THAT(host_.calls, IsEmpty());
}

TEST_F(BridgeTest, OpenDialogAnswersWhenTheUserHasChosen) {
  auto replies = send(R"({"type":"dialog","op":"open","args":{"directory":true,"multiple":false,"title":"选择目录","defaultPath":"/tmp"}})",
                      "settings");
  // No reply may come while the dialog is open, or the page would take it for the user's choice.
  EXPECT_THAT(replies, IsEmpty());
  EXPECT_THAT(host_.calls, ElementsAre("open settings dir=1 multi=0 title=选择目录 path=/tmp"));
  ASSERT_TRUE(host_.pending_dialog);
  // Plays the part of the user. The outcome is plain text, so the reply carries it as a JSON
  // string.
  host_.pending_dialog(CommandOutcome::text("/home/user/data"));
  // Looks at the fixture's list, since the local replies was copied before the choice was made.
  EXPECT_THAT(replies_, ElementsAre(success("/home/user/data")));

  // Bad arguments are answered at once and open nothing, which is why send_one can be used here.
  EXPECT_EQ(send_one(R"({"type":"dialog","op":"open","args":{"directory":"yes"}})"),
            failure("invalid argument `directory` of dialog open: expected a boolean"));
}

// Both options belong to the shell's own dialog message. The reply is not looked at, because the
// dialog is left open and has none.
TEST_F(BridgeTest, OpenDialogTakesFileKindsAndAFolderButton) {
  send(R"({"type":"dialog","op":"open","args":{"folderButton":"导入此文件夹","filters":[{"name":"模型","patterns":["*.model3.json","*.zip"]}]}})",
       "model");
  EXPECT_THAT(host_.calls,
              ElementsAre("open model dir=0 multi=0 title=- path=- folder=导入此文件夹 filter=模型:*.model3.json;*.zip;"));
  // Three ways to get filters wrong: text instead of a list, a pattern that is no string, and a
  // filter without a name. One error covers them, as it states the whole expected shape.
  for (const char* bad : {R"({"type":"dialog","op":"open","args":{"filters":"*.zip"}})",
                          R"({"type":"dialog","op":"open","args":{"filters":[{"name":"x","patterns":[3]}]}})",
                          R"({"type":"dialog","op":"open","args":{"filters":[{"patterns":["*.zip"]}]}})"}) {
    EXPECT_EQ(send_one(bad), failure("invalid argument `filters` of dialog open: expected a list of {name, patterns}")) << bad;
  }
  EXPECT_EQ(send_one(R"({"type":"dialog","op":"open","args":{"folderButton":1}})"),
            failure("invalid argument `folderButton` of dialog open: expected a string"));
}

// The page does not wait for the user to close the box, so success comes straight away.
TEST_F(BridgeTest, MessageBoxAnswersAtOnce) {
  EXPECT_EQ(send_one(R"({"type":"dialog","op":"message","args":{"message":"导入模型失败","kind":"error"}})", "model"),
            success());
  // A message that is no string is shown as its JSON text, so 12 appears as "12" instead of being
  // refused. No kind is given, and the host sees the default, 0.
  EXPECT_EQ(send_one(R"({"type":"dialog","op":"message","args":{"message":12}})"), success());
  // An unknown kind is refused, not replaced by the default; the list of calls below has no line
  // for it.
  EXPECT_EQ(send_one(R"({"type":"dialog","op":"message","args":{"message":"x","kind":"question"}})"),
            failure("invalid argument `kind` of dialog message: expected \"info\", \"warning\" or \"error\""));
  EXPECT_THAT(host_.calls, ElementsAre("message model 导入模型失败 title=- kind=2", "message main 12 title=- kind=0"));
}

// The label in brackets is the sender's, so lines from several windows can be told apart in one
// log. The line with the unknown level is refused and does not appear.
TEST_F(BridgeTest, ConsoleLinesAreForwardedWithTheirLabel) {
  EXPECT_EQ(send_one(R"({"type":"log","level":"info","text":"PRODUCT_EVENT chat_opened {}"})", "chat"), success());
  EXPECT_EQ(send_one(R"({"type":"log","level":"trace","text":"x"})"),
            failure("invalid argument `level` of log: expected \"log\", \"info\", \"warn\", \"error\" or \"debug\""));
  EXPECT_THAT(host_.calls, ElementsAre("[chat] info: PRODUCT_EVENT chat_opened {}"));
}

// Even nonsense gets exactly one reply, which send_one checks, so a page waiting for its answer is
// not left hanging.
TEST_F(BridgeTest, MessagesThatAreNotUnderstoodAreAnsweredWithAnError) {
  // "[1,2]" is valid JSON but no object, and gets the same answer as broken text. After that the
  // type is checked, and then the members that this type needs.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "malformed shell bridge message: expected a JSON object"},
      {"[1,2]", "malformed shell bridge message: expected a JSON object"},
      {"{}", "invalid argument `type` of shell bridge message: expected a string"},
      {R"({"type":"teleport"})", "unknown shell bridge message type \"teleport\""},
      {R"({"type":"invoke"})", "invalid argument `cmd` of invoke message: expected a string"},
  };
  for (const auto& [message, error] : cases) EXPECT_EQ(send_one(message), failure(error)) << message;
}

TEST_F(BridgeTest, ADocumentSaysItHasStartedForItsOwnWindowOnly) {
  EXPECT_EQ(send_one(R"({"type":"started"})", "chat"), success());
  // A label in the message names no other window: the sender is the one that started.
  EXPECT_EQ(send_one(R"({"type":"started","label":"settings"})", "model"), success());
  // The origin rule holds for this message too, so a foreign page in the main window cannot report
  // a start; the calls below show only the two good ones.
  EXPECT_EQ(send_one(R"({"type":"started"})", "main", "https://example.com/"),
            failure("the shell bridge answers only documents from nuvolet://localhost"));
  EXPECT_THAT(host_.calls, ElementsAre("started chat", "started model"));
}

// These texts are run as script in a page or parsed there, so they are compared character by
// character.
TEST(BridgeScripts, TextsAreEncodedAsJson) {
  EXPECT_EQ(label_injection_script("main"), "window.__NUVOLET_LABEL__ = \"main\";");
  // The payload is JSON already and goes in as it is, while the event and source names are quoted.
  // The "?." makes the call do nothing in a page that has not defined the function yet.
  EXPECT_EQ(event_delivery_script("scale-updated", "{\"scale\":1}", "settings"),
            "window.__nuvoletShellEvent?.({\"event\":\"scale-updated\",\"payload\":{\"scale\":1},\"source\":\"settings\"});");
  // Quotes inside an error must be escaped, or the reply could not be parsed.
  EXPECT_EQ(reply_json(CommandOutcome::failure("say \"no\"")), R"({"ok":false,"error":"say \"no\""})");
}

}  // namespace
}  // namespace nuvolet
