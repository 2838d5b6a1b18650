/*
 * Keeps the newest max_history events in a ring. The vector fills in arrival order; once it is
 * full, each new event overwrites the oldest slot, whose index oldest_ holds.
 */
#include "morva/harness/event_bus.h"

#include <stdexcept>

namespace morva {

EventBus::EventBus(std::size_t max_history) : max_history_(max_history) {
  if (max_history == 0) throw std::invalid_argument("event history must keep at least one event");
  events_.reserve(max_history);
}

void EventBus::publish(const AgentEvent& event) { publish(event.clone()); }

void EventBus::publish(AgentEvent&& event) {
  if (events_.size() < max_history_) {
    events_.push_back(std::move(event));
    return;
  }
  // For example, with a limit of 3 holding A, B, C and oldest_ 0, D replaces A and oldest_ becomes
  // 1; past slot 2 it wraps to 0.
  events_[oldest_] = std::move(event);
  oldest_ = oldest_ + 1 == events_.size() ? 0 : oldest_ + 1;
}

std::vector<AgentEvent> EventBus::history() const {
  std::vector<AgentEvent> out;
  out.reserve(events_.size());
  for_each([&](const AgentEvent& event) { out.push_back(event.clone()); });
  return out;
}

}  // namespace morva
