// The record of the character last drawn: what is written is read back whole, and anything that
// is not such a record (a model given as bytes, a frame of strings, no window size) is not used.
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nuvolet/last_character.hpp"
#include "nuvolet/stage_replica.hpp"

namespace nuvolet {
namespace {

using json = nlohmann::json;

// A model message that names its files by path, the form a record may keep. json::array makes sure
// that the single texture stays inside a list, as nested braces alone can turn into an object.
json model_by_paths() {
  return {{"type", "model"},
          {"moc", {{"file", "/live2d/mao_pro_zh/runtime/mao_pro.moc3"}}},
          {"textures", json::array({{{"source", {{"file", "/live2d/mao_pro_zh/runtime/t.png"}}}, {"halvings", 1}}})}};
}

// Eighteen plain numbers, whole, negative and fractional, so the round trip has to keep each kind.
json frame() {
  json f = json::array({0, 0, 480, 720, 1, 432, 0, 0, -432, 240, 407.17, 1, 2});
  f.push_back(2);
  f.push_back(0.5);
  f.push_back(-1);
  f.push_back(1);
  f.push_back(1);
  return f;
}

TEST(LastCharacter, IsReadBackAsWritten) {
  const LastCharacter last{model_by_paths(), frame(), 480, 720};
  // The process id keeps test runs going on at the same time out of each other's folder.
  const std::filesystem::path file =
      last_character_file(std::filesystem::temp_directory_path() / ("last-character-" + std::to_string(::getpid())));
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is on file before
  // it is read back.
  std::ofstream(file) << last_character_text(last);
  const std::optional<LastCharacter> read = read_last_character(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->model, last.model);
  EXPECT_EQ(read->frame, last.frame);
  EXPECT_EQ(read->window_width, 480);
  EXPECT_EQ(read->window_height, 720);
  std::filesystem::remove_all(file.parent_path());
  // A missing file gives no record instead of an error.
  EXPECT_FALSE(read_last_character(file));
}

TEST(LastCharacter, OnlyARecordIsUsed) {
  const json good = json::parse(last_character_text(LastCharacter{model_by_paths(), frame(), 480, 720}));
  // Works on a copy of the good record and replaces one key, so each case built with it differs
  // from a valid record in a single place.
  const auto with = [&good](const char* key, json value) {
    json record = good;
    record[key] = std::move(value);
    return record.dump();
  };
  json bytes = model_by_paths();
  bytes["textures"][0]["source"] = {{"base64", "iVBORw0KGgo="}};
  json other = model_by_paths();
  other["type"] = "clear";
  json typed_by_number = model_by_paths();
  typed_by_number["type"] = 7;
  json strings = frame();
  // The length stays the same, so the string alone must cause the refusal.
  strings[3] = "720";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"model\":"},
      {"not an object", "[1,2]"},
      {"a model given as bytes (not kept)", with("model", bytes)},
      {"another message", with("model", other)},
      {"a type that is not a text", with("model", typed_by_number)},
      {"no frame", with("frame", nullptr)},
      {"a frame holding a string", with("frame", strings)},
      {"a frame without values", with("frame", json::array({0, 0, 480}))},
      {"no window", with("window", nullptr)},
      {"a window without size", with("window", {{"width", 0}, {"height", 720}})},
      {"a window size that is no whole number", with("window", {{"width", 480.5}, {"height", 720}})},
      {"a window larger than any picture", with("window", {{"width", 480}, {"height", 4294967296}})},
  };
  // Without this check, the refusals below would also pass if the parser accepted nothing. The
  // height 4294967296 in the table is 2 to the power of 32, which would become 0 if cut to 32
  // bits.
  ASSERT_TRUE(parse_last_character(good.dump()));
  for (const auto& c : cases) EXPECT_FALSE(parse_last_character(c.text)) << c.what;
}

}  // namespace
}  // namespace nuvolet
