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

// The first-start place of a window of this size: the bottom-right corner of `area`,
// kFirstPlaceMargin inside its edges (a window larger than the area sits at its top or left edge).
ScreenPoint first_place(int width, int height, const ScreenRect& area);

// Keeps the character's feet (the middle of the character window's bottom edge) where they stand
// while the window changes size, so a larger or smaller character grows or shrinks about its feet.
// The feet move only when the window is placed (at start, by a reset) or moved by someone else
// (a drag, the window manager). The window stays inside the work area: near an edge it stands a
// little off its feet until it is small enough again.
class CharacterAnchor {
 public:
  // The window was placed at `window`: its feet stand at the middle of its bottom edge.
  void stand(const ScreenRect& window);
  // The next size the window takes puts it at the first-start place (the first start, before the
  // page has given the window its size); the feet then stand there.
  void stand_in_corner();
  // Where the window goes when it takes `width` x `height` in `area`; the last place given.
  ScreenPoint resize(int width, int height, const ScreenRect& area);
  // The window reports where it is: a report at the size last given but at another place is a
  // move by someone else, and the feet follow it; reports of our own moves and of sizes still on
  // their way change nothing.
  void configured(const ScreenRect& window);
  // Where the feet stand (screen coordinates), to pick the monitor whose work area holds them.
  ScreenPoint feet() const { return {feet_x2_ / 2, feet_y_}; }
  // The place and size last given (or stood at).
  const ScreenRect& placed() const { return placed_; }

 private:
  int feet_x2_ = 0;  // twice the feet's x, so an odd width loses no half pixel
  int feet_y_ = 0;
  bool corner_ = false;
  ScreenRect placed_;
};

// The place kept in a settings record text, when both members are numbers.
std::optional<ScreenPoint> stored_position(std::string_view record_json);

// The record with `window_x`/`window_y` set to `place`; a text that is not a JSON object comes
// back unchanged.
std::string with_stored_position(std::string_view record_json, ScreenPoint place);

}  // namespace nuvolet
