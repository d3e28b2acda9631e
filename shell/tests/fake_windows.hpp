// A WindowControl that records what the commands asked for.
#pragma once

#include <functional>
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
  void character_ready() override { calls.push_back("character ready"); }
  void reset_character_place() override { calls.push_back("reset character place"); }
  void run_file_job(std::function<CommandOutcome()> job, std::function<void(const CommandOutcome&)> reply) override {
    // Unless holding is switched on, the base class decides how the job runs. When held, neither
    // the job nor its reply runs until run_held_jobs, which lets a test look at the state in
    // between.
    if (!hold_file_jobs) return WindowControl::run_file_job(std::move(job), std::move(reply));
    held_jobs.emplace_back(std::move(job), std::move(reply));
  }
  // Runs the held file jobs in order, as the platform's jobs thread would.
  void run_held_jobs() {
    // The list is taken out before the loop, so a job or reply that posts another held job appends
    // to the emptied member and not to the vector being walked. Such a job waits for the next
    // call.
    auto jobs = std::move(held_jobs);
    // A moved-from vector has no promised content, hence the explicit clear.
    held_jobs.clear();
    for (auto& [job, reply] : jobs) reply(job());
  }

  std::vector<std::string> calls;
  // Empty until a test sets it, which stands for a character without a known position.
  std::optional<ScreenPoint> position;
  std::vector<std::vector<ScreenRect>> shapes;
  BackendStatus backend;
  bool hold_file_jobs = false;
  std::vector<std::pair<std::function<CommandOutcome()>, std::function<void(const CommandOutcome&)>>> held_jobs;
};

}  // namespace nuvolet::testing
