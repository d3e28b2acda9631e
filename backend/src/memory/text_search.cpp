/*
 * Splits text into search terms, used both for the stored index text and for the query. Both go
 * through terms(), so a change to the splitting changes queries at once, while rows indexed
 * earlier keep their old terms.
 */
#include "memory/text_search.hpp"

#include <cctype>
#include <set>

#include "base/utf8.hpp"

namespace nuvolet::backend::search {

namespace {
// The test for ASCII comes first because isalnum is undefined for values beyond unsigned char.
bool is_word_char(char32_t c) { return (c < 0x80 && std::isalnum(static_cast<int>(c))) || (c >= 0xC0 && c < 0x2000); }
}  // namespace

std::vector<std::string> terms(std::string_view text) {
  std::vector<std::string> out;
  std::vector<char32_t> cjk;
  std::string word;
  auto flush_cjk = [&] {
    // A lone character has no neighbour to pair with, so it is its own term. A run of three, 天气好,
    // gives 天气 and 气好.
    if (cjk.size() == 1) out.push_back(utf8::encode(cjk[0]));
    for (size_t i = 0; i + 1 < cjk.size(); ++i) out.push_back(utf8::encode(cjk[i]) + utf8::encode(cjk[i + 1]));
    cjk.clear();
  };
  auto flush_word = [&] {
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::next(text, pos);
    if (utf8::is_cjk(c)) {
      flush_word();
      cjk.push_back(c);
    } else if (is_word_char(c)) {
      flush_cjk();
      word += c < 0x80 ? std::string(1, static_cast<char>(std::tolower(static_cast<int>(c)))) : utf8::encode(c);
    } else {
      flush_cjk();
      flush_word();
    }
  }
  flush_cjk();
  flush_word();
  return out;
}

std::string index_text(std::string_view text) {
  std::string out;
  for (auto& t : terms(text)) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::string match_query(std::string_view text, size_t max_terms) {
  std::set<std::string> seen;
  std::string out;
  for (auto& t : terms(text)) {
    if (seen.size() >= max_terms) break;
    // A repeated term is skipped without using up max_terms.
    if (!seen.insert(t).second) continue;
    if (!out.empty()) out += " OR ";
    out += '"' + t + '"';  // terms hold only letters, digits and CJK characters
  }
  return out;
}

}  // namespace nuvolet::backend::search
