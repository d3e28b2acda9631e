/*
 * Holds scripts for a label until it listens. loading() marks the label asked but not listening,
 * hold() then queues, and started() returns the queue in order and turns later calls into
 * Delivery::now.
 */
#include "nuvolet/event_mailbox.hpp"

#include <utility>

namespace nuvolet {

EventMailbox::Box& EventMailbox::box(std::string_view label) {
  auto it = boxes_.find(label);
  if (it == boxes_.end()) it = boxes_.emplace(std::string(label), Box{}).first;
  return it->second;
}

const EventMailbox::Box* EventMailbox::find(std::string_view label) const {
  const auto it = boxes_.find(label);
  return it == boxes_.end() ? nullptr : &it->second;
}

bool EventMailbox::asked(std::string_view label) const {
  const Box* b = find(label);
  return b && b->asked;
}

bool EventMailbox::listening(std::string_view label) const {
  const Box* b = find(label);
  return b && b->listening;
}

void EventMailbox::loading(std::string_view label) {
  Box& b = box(label);
  b.asked = true;
  b.listening = false;
}

EventMailbox::Delivery EventMailbox::hold(std::string_view label, std::string script, bool broadcast) {
  Box& b = box(label);
  if (b.listening) return Delivery::now;
  // Only broadcasts are dropped here: a script meant for one label is held even before loading().
  if (broadcast && !b.asked) return Delivery::dropped;
  // A full queue loses its oldest script, so the newest kMaxHeld remain.
  if (b.held.size() >= kMaxHeld) {
    b.held.erase(b.held.begin());
    ++dropped_;
  }
  b.held.push_back(std::move(script));
  return Delivery::held;
}

std::vector<std::string> EventMailbox::started(std::string_view label) {
  Box& b = box(label);
  b.asked = true;
  b.listening = true;
  return std::exchange(b.held, {});
}

}  // namespace nuvolet
