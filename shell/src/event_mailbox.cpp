#include "nuvolet/event_mailbox.hpp"

#include <utility>

namespace nuvolet {

bool EventMailbox::listening(std::string_view label) const {
  const auto it = boxes_.find(label);
  return it != boxes_.end() && it->second.listening;
}

void EventMailbox::loading(std::string_view label) {
  auto it = boxes_.find(label);
  if (it == boxes_.end()) it = boxes_.emplace(std::string(label), Box{}).first;
  it->second.asked = true;
  it->second.listening = false;
}

EventMailbox::Delivery EventMailbox::hold(std::string_view label, std::string script, bool broadcast) {
  auto it = boxes_.find(label);
  if (it == boxes_.end()) it = boxes_.emplace(std::string(label), Box{}).first;
  Box& box = it->second;
  if (box.listening) return Delivery::now;
  if (broadcast && !box.asked) return Delivery::dropped;
  if (box.held.size() >= kMaxHeld) {
    box.held.erase(box.held.begin());
    ++dropped_;
  }
  box.held.push_back(std::move(script));
  return Delivery::held;
}

std::vector<std::string> EventMailbox::started(std::string_view label) {
  auto it = boxes_.find(label);
  if (it == boxes_.end()) it = boxes_.emplace(std::string(label), Box{}).first;
  it->second.asked = true;
  it->second.listening = true;
  return std::exchange(it->second.held, {});
}

}  // namespace nuvolet
