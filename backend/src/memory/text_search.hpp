// Index terms for full-text recall of Chinese and Latin text: CJK runs become overlapping
// two-character terms, other letters and digits become lower-case words.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace nuvolet::backend::search {

std::vector<std::string> terms(std::string_view text);
// Space-separated terms, stored in the FTS table next to each row.
std::string index_text(std::string_view text);
// An FTS5 query matching any of the terms of `text` ("" when it has none).
std::string match_query(std::string_view text, size_t max_terms = 32);

}  // namespace nuvolet::backend::search
