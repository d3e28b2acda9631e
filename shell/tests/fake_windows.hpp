// A WindowControl that records what the commands asked for.
#pragma once

#include <string>
#include <vector>

#include "nuvolet/commands.hpp"

namespace nuvolet::testing {

class FakeWindows : public WindowControl {
 public:
  void show(std::string_view label) override { calls.push_back("show " + std::string(label)); }
  void hide(std::string_view label) override { calls.push_back("hide " + std::string(label)); }
  void quit(int exit_code) override { calls.push_back("quit " + std::to_string(exit_code)); }
  std::vector<std::string> calls;
};

}  // namespace nuvolet::testing
