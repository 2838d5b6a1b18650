// Test verbs over a session's kept events and the hook names stored with them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/kept_events.h"

namespace morva::server::testing {

// The names stored with the kept events, oldest first; events without one
// are passed over.
inline std::vector<std::string> stored_hook_names(const KeptEvents& events) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const auto& name = events.hook_name(i)) names.push_back(*name);
  }
  return names;
}

// The same events, the oldest ones named by `names` in order: events past
// the names have none, names past the events are dropped.
inline KeptEvents with_hook_names(const KeptEvents& events, std::vector<std::string> names) {
  KeptEvents out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    out.push_back(events[i], i < names.size() ? std::optional(std::move(names[i])) : std::nullopt);
  }
  return out;
}

}  // namespace morva::server::testing
