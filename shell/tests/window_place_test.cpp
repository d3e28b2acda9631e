#include "nuvolet/window_place.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace nuvolet {
namespace {

constexpr int kW = 400, kH = 600;

TEST(WindowPlace, KeepsTheSavedPlaceOnAMonitorPresentNow) {
  // Two monitors side by side; the left one is primary and has a 32 px panel at the top.
  const std::vector<ScreenRect> areas{{0, 32, 1920, 1048}, {1920, 0, 1280, 1024}};
  const ScreenRect primary = areas[0];
  struct Case {
    const char* name;
    std::optional<ScreenPoint> saved;
    ScreenPoint expected;
  };
  const Case cases[] = {
      {"first start: bottom right of the primary work area",
       std::nullopt, {1920 - kW - kFirstPlaceMargin, 32 + 1048 - kH - kFirstPlaceMargin}},
      {"inside the left monitor", ScreenPoint{100, 200}, {100, 200}},
      {"inside the right monitor", ScreenPoint{2500, 300}, {2500, 300}},
      {"under the panel: pushed down", ScreenPoint{100, 0}, {100, 32}},
      {"half off the right edge of the right monitor", ScreenPoint{3000, 100}, {3200 - kW, 100}},
      {"across both monitors, mostly on the right", ScreenPoint{1800, 100}, {1920, 100}},
      {"across both monitors, mostly on the left", ScreenPoint{1700, 100}, {1920 - kW, 100}},
      {"on a monitor unplugged since (far right)", ScreenPoint{5000, 400}, {3200 - kW, 400}},
      {"far above and left of everything", ScreenPoint{-3000, -3000}, {0, 32}},
      {"below the bottom of the left monitor", ScreenPoint{200, 1500}, {200, 1080 - kH}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_character_window(c.saved, kW, kH, areas, primary), c.expected);
  }
}

TEST(WindowPlace, AWindowLargerThanTheMonitorSitsAtItsTopLeft) {
  const std::vector<ScreenRect> small{{0, 0, 300, 500}};
  EXPECT_EQ(place_character_window(ScreenPoint{50, 50}, kW, kH, small, small[0]), (ScreenPoint{0, 0}));
  EXPECT_EQ(place_character_window(std::nullopt, kW, kH, small, small[0]), (ScreenPoint{0, 0}));
}

TEST(WindowPlace, NoMonitorListFallsBackToThePrimaryCorner) {
  const ScreenRect primary{0, 0, 1280, 1024};
  EXPECT_EQ(place_character_window(ScreenPoint{10, 10}, kW, kH, {}, primary),
            (ScreenPoint{1280 - kW - kFirstPlaceMargin, 1024 - kH - kFirstPlaceMargin}));
}

TEST(WindowPlace, StoredPositionReadsOnlyTwoNumbers) {
  struct Case {
    const char* text;
    std::optional<ScreenPoint> expected;
  };
  const Case cases[] = {
      {R"({"window_x": 120, "window_y": 340})", ScreenPoint{120, 340}},
      {R"({"window_x": 120.6, "window_y": -40.2, "other": 1})", ScreenPoint{121, -40}},
      {R"({"window_x": 120})", std::nullopt},
      {R"({"window_x": "120", "window_y": 3})", std::nullopt},
      {R"({"window_x": null, "window_y": 3})", std::nullopt},
      {R"({"window_x": 1e300, "window_y": 3})", std::nullopt},
      {R"([120, 340])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stored_position(c.text), c.expected);
  }
}

TEST(WindowPlace, WithStoredPositionSetsThePlaceAndKeepsEverythingElse) {
  const std::string record = R"({"character_name": "小云", "window_x": 100, "window_y": 100, "nested": {"a": [1, 2]}})";
  const auto updated = nlohmann::json::parse(with_stored_position(record, {640, 380}));
  auto expected = nlohmann::json::parse(record);
  expected["window_x"] = 640;
  expected["window_y"] = 380;
  EXPECT_EQ(updated, expected);
  EXPECT_EQ(stored_position(with_stored_position("{}", {-5, 7})), (ScreenPoint{-5, 7}));
  for (const char* not_an_object : {"[1]", "null", "oops"}) {
    EXPECT_EQ(with_stored_position(not_an_object, {1, 2}), not_an_object);
  }
}

}  // namespace
}  // namespace nuvolet

namespace nuvolet {
namespace {

// A 1000-pixel-tall screen with a 32 px panel at the top, as on a small laptop.
constexpr ScreenRect kSmallArea{0, 32, 1600, 968};

TEST(CharacterAnchor, AScaleChangeKeepsTheFeetWhereTheyStood) {
  CharacterAnchor anchor;
  anchor.stand({600, 200, 480, 720});  // feet at (840, 920)
  struct Step {
    const char* name;
    int width, height;
    ScreenPoint expected;
  };
  const Step steps[] = {
      {"smaller: about the feet", 240, 360, {720, 560}},
      {"back to the start: the same place", 480, 720, {600, 200}},
      {"an odd width: the half pixel to the left", 481, 721, {599, 199}},
      {"taller than fits above the feet: pushed down inside the area", 600, 900, {540, 32}},
      {"back again: the feet have not moved", 480, 720, {600, 200}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(anchor.resize(s.width, s.height, kSmallArea), s.expected);
    EXPECT_EQ(anchor.feet(), (ScreenPoint{840, 920}));
  }
}

TEST(CharacterAnchor, TheWindowNeverLeavesTheWorkArea) {
  CharacterAnchor anchor;
  anchor.stand({1200, 280, 480, 720});  // its right edge already past the area's
  const ScreenPoint p = anchor.resize(936, 936, kSmallArea);
  EXPECT_EQ(p, (ScreenPoint{1600 - 936, 1000 - 936}));  // pushed left; the feet stay at the bottom
  const ScreenRect& r = anchor.placed();
  EXPECT_GE(r.x, kSmallArea.x);
  EXPECT_GE(r.y, kSmallArea.y);
  EXPECT_LE(r.x + r.width, kSmallArea.x + kSmallArea.width);
  EXPECT_LE(r.y + r.height, kSmallArea.y + kSmallArea.height);
}

TEST(CharacterAnchor, InTheCornerTheNextSizeGoesToTheFirstPlace) {
  CharacterAnchor anchor;
  anchor.stand({1184, 384, 400, 600});
  anchor.stand_in_corner();
  const ScreenPoint corner = anchor.resize(480, 720, kSmallArea);
  EXPECT_EQ(corner, first_place(480, 720, kSmallArea));
  EXPECT_EQ(corner, (ScreenPoint{1600 - 480 - kFirstPlaceMargin, 1000 - 720 - kFirstPlaceMargin}));
  // Afterwards the feet stay where the corner put them.
  EXPECT_EQ(anchor.resize(240, 360, kSmallArea), (ScreenPoint{corner.x + 120, corner.y + 360}));
}

TEST(CharacterAnchor, OnlyAMoveBySomeoneElseMovesTheFeet) {
  CharacterAnchor anchor;
  anchor.stand({600, 200, 480, 720});
  anchor.resize(240, 360, kSmallArea);
  anchor.configured({600, 200, 480, 720});  // the earlier size, still on its way
  anchor.configured({720, 560, 240, 360});  // our own move
  EXPECT_EQ(anchor.feet(), (ScreenPoint{840, 920}));
  anchor.configured({100, 300, 240, 360});  // dragged
  EXPECT_EQ(anchor.feet(), (ScreenPoint{220, 660}));
  EXPECT_EQ(anchor.resize(480, 720, kSmallArea), (ScreenPoint{0, 32}));  // pushed inside the area
}

}  // namespace
}  // namespace nuvolet
