// A WindowControl that records what the commands asked for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "nuvolet/commands.hpp"

namespace nuvolet::testing {

class FakeWindows : public WindowControl {
 public:
  void show(std::string_view label) override { calls.push_back("show " + std::string(label)); }
  void hide(std::string_view label) override { calls.push_back("hide " + std::string(label)); }
  void quit(int exit_code) override { calls.push_back("quit " + std::to_string(exit_code)); }
  std::optional<ScreenPoint> character_position() override { return position; }
  void set_character_input_shape(const std::vector<ScreenRect>& rects) override { shapes.push_back(rects); }
  BackendStatus backend_status() override { return backend; }

  std::vector<std::string> calls;
  std::optional<ScreenPoint> position;
  std::vector<std::vector<ScreenRect>> shapes;
  BackendStatus backend;
};

}  // namespace nuvolet::testing
