#include "session/kept_events.h"

#include <utility>

namespace morva::server {

KeptEvents::KeptEvents(std::initializer_list<AgentEvent> events) {
  entries_.reserve(events.size());
  for (const AgentEvent& event : events) push_back(event);
}

void KeptEvents::push_back(AgentEvent event, std::optional<std::string> hook_name) {
  if (hook_name) ++named_;
  entries_.emplace_back(KeptEvent{std::move(event), std::move(hook_name)});
}

void KeptEvents::pop_front() {
  if (entries_.front().hook_name) --named_;
  entries_.pop_front();
}

void KeptEvents::pop_back() {
  if (entries_.back().hook_name) --named_;
  entries_.pop_back();
}

void KeptEvents::clear() {
  entries_.clear();
  named_ = 0;
}

}  // namespace morva::server
