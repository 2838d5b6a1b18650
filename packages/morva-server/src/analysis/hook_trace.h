// The report's "hook_trace": the kept events grouped by the hook that
// produced them, the fourteen known hooks first in a fixed order. Pure.
#pragma once

#include <string>
#include <vector>

#include "morva/model/agent_event.h"
#include "morva/model/json.h"

namespace morva::server {

// Stored hook names pair with events only when there are at least as many
// names as events; otherwise each event's name is derived from its variant.
Json build_hook_trace(const std::vector<AgentEvent>& events,
                      const std::vector<std::string>& hook_names);
// The same list as compact text, appended to `out`.
void write_hook_trace(std::string& out, const std::vector<AgentEvent>& events,
                      const std::vector<std::string>& hook_names);

// The name an event gets when the stored names cannot be used.
std::string derived_hook_name(const AgentEvent& event);

}  // namespace morva::server
