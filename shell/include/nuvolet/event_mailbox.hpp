// Events for windows whose documents do not listen yet. A document listens once it has started
// (it says so over the bridge); until then, from the start of each load, events for its window are
// held and handed over in order when it starts. A window whose document has not been asked for at
// all holds only the events addressed to it: a broadcast (a saved file's new text, say) is not
// kept for it, since its document reads the current state when it loads.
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

  // Whether a document has begun to load in `label` (loading() or started() was called).
  bool asked(std::string_view label) const;
  // Whether the document in `label` has said it listens (and no load has begun since).
  bool listening(std::string_view label) const;
  // A document begins to load in `label`: events wait for it to start.
  void loading(std::string_view label);
  enum class Delivery { now, held, dropped };
  // What becomes of an event for `label`: `now` when its document listens (the caller delivers
  // the script at once); else the script is held, or dropped for a broadcast to a window whose
  // document has not been asked for.
  Delivery hold(std::string_view label, std::string script, bool broadcast = false);
  // The document in `label` listens now: answers the scripts held for it, oldest first.
  std::vector<std::string> started(std::string_view label);
  // Events dropped so far because a window held kMaxHeld already.
  std::size_t dropped() const { return dropped_; }

 private:
  struct Box {
    bool asked = false;  // a document has begun to load
    bool listening = false;
    std::vector<std::string> held;
  };
  // The box of `label`, made empty on first use; nullptr from the const lookup when there is none.
  Box& box(std::string_view label);
  const Box* find(std::string_view label) const;
  std::map<std::string, Box, std::less<>> boxes_;
  std::size_t dropped_ = 0;
};

}  // namespace nuvolet
