/*
 * Decodes, checks, measures and cuts UTF-8 text. Everything that walks over text goes through
 * next(), so all of it agrees on where a code point starts and on counting an invalid byte as one
 * code point. The boundaries() offsets let trim and truncate work by code point index and still
 * cut the original bytes.
 */
#include "base/utf8.hpp"

namespace nuvolet::backend::utf8 {

// The caller must make sure that pos is inside the text, since the first byte is read without a
// check.
char32_t next(std::string_view s, size_t& pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  // The six payload bits of a continuation byte, or -1 when the text ends or the byte has another
  // form.
  auto cont = [&](size_t i) -> int {
    if (pos + i >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[pos + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) { ++pos; return b0; }
  int n = 0;
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) { n = 1; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 2; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 3; cp = b0 & 0x07; min = 0x10000; }
  else { ++pos; return 0xFFFD; }
  for (int i = 1; i <= n; ++i) {
    int c = cont(i);
    // Advances by one byte only, so what follows a broken sequence is decoded afresh: E4 41 gives
    // U+FFFD and then "A".
    if (c < 0) { ++pos; return 0xFFFD; }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  // Rejects overlong forms, surrogates and values above U+10FFFF. C0 AF would decode to 0x2F,
  // which is below the two-byte minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++pos; return 0xFFFD; }
  pos += static_cast<size_t>(n) + 1;
  return cp;
}

bool valid(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t before = pos;
    char32_t cp = next(s, pos);
    // A U+FFFD really present in the text takes three bytes; one that stands for an error moved
    // pos by one.
    if (cp == 0xFFFD && !(pos - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

size_t length(std::string_view s) {
  size_t pos = 0, n = 0;
  while (pos < s.size()) { next(s, pos); ++n; }
  return n;
}

bool is_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::vector<size_t> boundaries(std::string_view s) {
  std::vector<size_t> out;
  size_t pos = 0;
  while (pos < s.size()) { out.push_back(pos); next(s, pos); }
  // The closing offset makes the list one longer than the number of code points, so even empty
  // text has one entry.
  out.push_back(s.size());
  return out;
}

std::string trim(std::string_view s) {
  auto b = boundaries(s);
  size_t first = 0, last = b.size() - 1;  // code point indices [first, last)
  auto cp_at = [&](size_t i) { size_t p = b[i]; return next(s, p); };
  while (first < last && is_space(cp_at(first))) ++first;
  while (last > first && is_space(cp_at(last - 1))) --last;
  return std::string(s.substr(b[first], b[last] - b[first]));
}

bool starts_or_ends_with_space(std::string_view s) {
  if (s.empty()) return false;
  return trim(s).size() != s.size();
}

std::string truncate(std::string_view s, size_t max_cp) {
  auto b = boundaries(s);
  if (b.size() - 1 <= max_cp) return std::string(s);
  // Trimming after the cut avoids a space before the ellipsis: "ab cd" cut to 3 gives "ab…".
  return trim(s.substr(0, b[max_cp])) + "…";
}

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// Does not check its argument: surrogates and values above U+10FFFF must be kept out by the
// caller. U+4E2D takes the three-byte branch and gives E4 B8 AD.
std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) out += static_cast<char>(c);
  else if (c < 0x800) { out += static_cast<char>(0xC0 | (c >> 6)); out += static_cast<char>(0x80 | (c & 0x3F)); }
  else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace nuvolet::backend::utf8
