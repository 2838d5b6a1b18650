// The event history of one harness run: the most recent events, oldest
// first. A pipeline pass reads the whole history, so its bound is also the
// bound on the work of one pass.
//
// Threads: owned by the task of one run; no lock.
#pragma once

#include <cstddef>
#include <vector>

#include "morva/model/agent_event.h"

namespace morva {

class EventBus {
 public:
  // Events kept per run; older ones are evicted first.
  static constexpr std::size_t kMaxHistory = 500;

  // Takes the room for every kept event at once, so publishing never grows it.
  explicit EventBus(std::size_t max_history = kMaxHistory);

  // Stores a copy; at the bound the oldest event is dropped first.
  void publish(const AgentEvent& event);
  void publish(AgentEvent&& event);

  std::size_t size() const { return events_.size(); }
  std::size_t max_history() const { return max_history_; }
  // Position 0 is the oldest event kept.
  const AgentEvent& operator[](std::size_t position) const {
    std::size_t slot = oldest_ + position;
    return events_[slot < events_.size() ? slot : slot - events_.size()];
  }
  template <class F>
  void for_each(F&& visit) const {
    for (std::size_t i = oldest_; i < events_.size(); ++i) visit(events_[i]);
    for (std::size_t i = 0; i < oldest_; ++i) visit(events_[i]);
  }
  // A copy of the history, oldest first.
  std::vector<AgentEvent> history() const;

 private:
  // A ring once full: the slot of the oldest event is overwritten next.
  std::vector<AgentEvent> events_;
  std::size_t oldest_ = 0;
  std::size_t max_history_;
};

}  // namespace morva
