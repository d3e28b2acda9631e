// Where the character window opens: the place it was left at, kept on a monitor present now, or
// the bottom-right corner of the primary monitor's work area at the first start. The place is
// kept in the settings record's `window_x` and `window_y` (logical pixels, screen coordinates).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvolet {

struct ScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Distance kept from the work area's edges at the first start.
inline constexpr int kFirstPlaceMargin = 16;

// `work_areas` are the monitors' work areas (without panels); `primary` is the primary monitor's.
// With a saved place the window keeps it, moved just enough to lie wholly inside the work area it
// overlaps most (or the nearest one when it overlaps none). Without one it goes to the bottom-right
// corner of `primary`.
ScreenPoint place_character_window(std::optional<ScreenPoint> saved, int width, int height,
                                   std::span<const ScreenRect> work_areas, const ScreenRect& primary);

// The place kept in a settings record text, when both members are numbers.
std::optional<ScreenPoint> stored_position(std::string_view record_json);

// The record with `window_x`/`window_y` set to `place`; a text that is not a JSON object comes
// back unchanged.
std::string with_stored_position(std::string_view record_json, ScreenPoint place);

}  // namespace nuvolet
