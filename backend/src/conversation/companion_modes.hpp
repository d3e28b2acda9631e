// The interaction and proactive modes with their texts, generated from the table the document
// shares (common/companion-modes.json): each mode's label, and the words a reply's prompt uses
// for a proactive mode.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace nuvolet::backend {

struct ModeText {
  std::string_view value;
  std::string_view text;
};

#include "companion_modes.inc"

// The text of `value` in `table`; nullopt when the table has no such mode.
template <std::size_t N>
constexpr std::optional<std::string_view> mode_text(const ModeText (&table)[N], std::string_view value) {
  for (const ModeText& row : table)
    if (row.value == value) return row.text;
  return std::nullopt;
}

}  // namespace nuvolet::backend
