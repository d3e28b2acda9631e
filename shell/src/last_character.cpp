/*
 * Turns a LastCharacter into a small JSON record and back. The reader checks each part of what
 * last_character_text() writes and gives up the whole record if one fails, so callers get a
 * complete value or nullopt.
 */
#include "nuvolet/last_character.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "nuvolet/stage_replica.hpp"

namespace nuvolet {

std::filesystem::path last_character_file(const std::filesystem::path& data_folder) {
  return data_folder / "last-character.json";
}

std::string last_character_text(const LastCharacter& last) {
  return nlohmann::json{{"model", last.model},
                        {"frame", last.frame},
                        {"window", {{"width", last.window_width}, {"height", last.window_height}}}}
      .dump();
}

std::optional<LastCharacter> parse_last_character(std::string_view text) {
  // Parses without exceptions: broken text gives a discarded value, which is not an object.
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  LastCharacter last;
  // A missing key becomes null and fails the checks below instead of throwing.
  last.model = record.value("model", nlohmann::json());
  last.frame = record.value("frame", nlohmann::json());
  const nlohmann::json window = record.value("window", nlohmann::json());
  if (!stage_model_by_paths(last.model) || stage_message_type(last.model) != "model") return std::nullopt;
  // The size must exceed kFrameParameters, so that index itself exists.
  if (!last.frame.is_array() || last.frame.size() <= kFrameParameters ||
      !std::all_of(last.frame.begin(), last.frame.end(), [](const nlohmann::json& v) { return v.is_number(); })) {
    return std::nullopt;
  }
  if (!window.is_object() || !window.value("width", nlohmann::json()).is_number_integer() ||
      !window.value("height", nlohmann::json()).is_number_integer()) {
    return std::nullopt;
  }
  // The size is compared as a double before get<int>() narrows it: 4294967297 would become 1 and
  // pass the range check below.
  if (!window["width"].is_number_integer() || !window["height"].is_number_integer() ||
      std::abs(window["width"].get<double>()) > kStageMaxSide || std::abs(window["height"].get<double>()) > kStageMaxSide) {
    return std::nullopt;
  }
  last.window_width = window["width"].get<int>();
  last.window_height = window["height"].get<int>();
  if (last.window_width <= 0 || last.window_height <= 0 || last.window_width > kStageMaxSide ||
      last.window_height > kStageMaxSide) {
    return std::nullopt;
  }
  return last;
}

std::optional<LastCharacter> read_last_character(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_last_character(text.str());
}

}  // namespace nuvolet
