// Small UTF-8 helpers: code points, Unicode white space, trimming.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvolet::backend::utf8 {

// Decodes the code point at `pos` and advances `pos`; invalid bytes yield U+FFFD and advance by one.
char32_t next(std::string_view text, size_t& pos);
bool valid(std::string_view text);
size_t length(std::string_view text);  // number of code points
bool is_space(char32_t cp);            // ASCII and Unicode white space (U+3000 included)
std::string trim(std::string_view text);
bool starts_or_ends_with_space(std::string_view text);
// Byte offsets of every code point start, plus text.size() at the end.
std::vector<size_t> boundaries(std::string_view text);
// At most `max_cp` code points of `text`; appends "…" when cut.
std::string truncate(std::string_view text, size_t max_cp);
bool is_cjk(char32_t cp);
std::string encode(char32_t cp);

}  // namespace nuvolet::backend::utf8
