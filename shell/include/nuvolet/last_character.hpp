// The character as it was last drawn, kept in the data folder so that the next start can draw it
// at once, while the page is still loading: the model the page handed over (its files by path
// only), the first frame drawn of it, and the size of the window it was drawn in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuvolet {

struct LastCharacter {
  nlohmann::json model;  // the stage's "model" message
  nlohmann::json frame;  // a frame of that model
  int window_width = 0;
  int window_height = 0;
};

// The record's file in the data folder.
std::filesystem::path last_character_file(const std::filesystem::path& data_folder);

std::string last_character_text(const LastCharacter& last);

// Nullopt unless `text` is such a record: a model message giving its files by path, a frame of
// numbers, a window size.
std::optional<LastCharacter> parse_last_character(std::string_view text);

// The record in `file`; nullopt when there is none or it is no record.
std::optional<LastCharacter> read_last_character(const std::filesystem::path& file);

}  // namespace nuvolet
