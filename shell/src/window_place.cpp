/*
 * Works out where the character window goes and keeps it on a screen. A saved position is read
 * from a JSON record, matched to the best work area and clamped into it; without one the window
 * starts in the lower right corner. While the window changes size, an anchor remembers the middle
 * of its bottom edge, so that the character stays on the same spot.
 */
#include "nuvolet/window_place.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace nuvolet {
namespace {

// Shared area in pixels. Rectangles that merely touch, or lie apart, give 0; testing both sides
// first keeps two negative lengths from making a positive product.
long long overlap(const ScreenRect& a, const ScreenRect& b) {
  const long long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance between doubled centres, which avoids half pixels: x 0 with width 5 gives 5, x
// 3 with width 4 gives 10. The result is only good for comparing.
long long centre_distance(const ScreenRect& a, const ScreenRect& b) {
  const long long dx = (2LL * a.x + a.width) - (2LL * b.x + b.width);
  const long long dy = (2LL * a.y + a.height) - (2LL * b.y + b.height);
  return dx * dx + dy * dy;
}

// Keeps [start, start + size) inside [low, low + span); a window larger than the span sits at low.
int clamp_axis(int start, int size, int low, int span) {
  // With low 0 and span 100, start 90 and size 30 give min(90, 70) = 70; size 130 gives min(90,
  // -30), which max lifts to 0.
  return std::max(low, std::min(start, low + span - size));
}

}  // namespace

ScreenPoint first_place(int width, int height, const ScreenRect& area) {
  return {clamp_axis(area.x + area.width - width - kFirstPlaceMargin, width, area.x, area.width),
          clamp_axis(area.y + area.height - height - kFirstPlaceMargin, height, area.y, area.height)};
}

// The horizontal middle is stored doubled to stay whole: x 10 and width 101 give 121, meaning
// 60.5.
void CharacterAnchor::stand(const ScreenRect& window) {
  feet_x2_ = 2 * window.x + window.width;
  feet_y_ = window.y + window.height;
  corner_ = false;
  placed_ = window;
}

void CharacterAnchor::stand_in_corner() { corner_ = true; }

// A pending corner request is used up by the first resize, because stand clears corner_.
ScreenPoint CharacterAnchor::resize(int width, int height, const ScreenRect& area) {
  if (corner_) {
    const ScreenPoint corner = first_place(width, height, area);
    stand({corner.x, corner.y, width, height});
    return corner;
  }
  // Floor division: the same feet give the same place for a size, whatever came before.
  const int x = static_cast<int>(std::floor((feet_x2_ - width) / 2.0));
  // For feet at 121, width 100 gives 10.5, floored to 10. Clamping changes only the place
  // returned, not the feet, so a large size near an edge does not shift later, smaller ones.
  const ScreenPoint place{clamp_axis(x, width, area.x, area.width), clamp_axis(feet_y_ - height, height, area.y, area.height)};
  placed_ = {place.x, place.y, width, height};
  return place;
}

// Only a move at the expected size resets the feet. A report that repeats our own placement, or
// one with another size, is ignored.
void CharacterAnchor::configured(const ScreenRect& window) {
  const bool same_size = window.width == placed_.width && window.height == placed_.height;
  const bool same_place = window.x == placed_.x && window.y == placed_.y;
  if (same_size && !same_place) stand(window);
}

ScreenPoint place_character_window(std::optional<ScreenPoint> saved, int width, int height,
                                   std::span<const ScreenRect> work_areas, const ScreenRect& primary) {
  if (!saved || work_areas.empty()) return first_place(width, height, primary);
  const ScreenRect window{saved->x, saved->y, width, height};
  const ScreenRect* best = &work_areas.front();
  long long best_overlap = -1, best_distance = std::numeric_limits<long long>::max();
  for (const ScreenRect& area : work_areas) {
    const long long o = overlap(window, area), d = centre_distance(window, area);
    // Starting from an overlap of -1, the first area is always taken. The centre distance decides
    // ties, such as a saved place that lies on none of the screens, where each overlap is 0.
    if (o > best_overlap || (o == best_overlap && d < best_distance)) {
      best = &area;
      best_overlap = o;
      best_distance = d;
    }
  }
  return {clamp_axis(saved->x, width, best->x, best->width), clamp_axis(saved->y, height, best->y, best->height)};
}

std::optional<ScreenPoint> stored_position(std::string_view record_json) {
  // With exceptions off, broken text parses to a discarded value, which is no object and so ends
  // at the next check.
  const auto record = nlohmann::json::parse(record_json, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto x = record.find("window_x"), y = record.find("window_y");
  if (x == record.end() || y == record.end() || !x->is_number() || !y->is_number()) return std::nullopt;
  const double fx = x->get<double>(), fy = y->get<double>();
  constexpr double kLimit = 1 << 24;  // far outside any screen, but safe to convert
  if (!std::isfinite(fx) || !std::isfinite(fy) || std::abs(fx) > kLimit || std::abs(fy) > kLimit) return std::nullopt;
  // Halves round away from zero: 12.5 becomes 13 and -12.5 becomes -13.
  return ScreenPoint{static_cast<int>(std::lround(fx)), static_cast<int>(std::lround(fy))};
}

// A record that is no JSON object comes back unchanged. Existing coordinates are overwritten where
// they stand; new ones go to the end.
std::string with_stored_position(std::string_view record_json, ScreenPoint place) {
  // Members keep their order, and the text stays compact like the document's own.
  auto record = nlohmann::ordered_json::parse(record_json, nullptr, false);
  if (!record.is_object()) return std::string(record_json);
  record["window_x"] = place.x;
  record["window_y"] = place.y;
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nuvolet
