// Events for windows whose documents do not listen yet. A document listens once it has started
// (it says so over the bridge); until then, from the start of each load, and while a window's
// document is not loaded at all, events for it are held and handed over in order when it starts.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nuvolet {

class EventMailbox {
 public:
  // The most events held for one window; beyond it the oldest is dropped.
  static constexpr std::size_t kMaxHeld = 64;

  // Whether the document in `label` has said it listens (and no load has begun since).
  bool listening(std::string_view label) const;
  // A document begins to load in `label`: events wait for it to start.
  void loading(std::string_view label);
  // Keeps a delivery script for a window that does not listen yet. Answers false, keeping
  // nothing, when the window listens: the caller delivers it at once.
  bool hold(std::string_view label, std::string script);
  // The document in `label` listens now: answers the scripts held for it, oldest first.
  std::vector<std::string> started(std::string_view label);
  // Events dropped so far because a window held kMaxHeld already.
  std::size_t dropped() const { return dropped_; }

 private:
  struct Box {
    bool listening = false;
    std::vector<std::string> held;
  };
  std::map<std::string, Box, std::less<>> boxes_;
  std::size_t dropped_ = 0;
};

}  // namespace nuvolet
