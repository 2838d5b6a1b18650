// The report's "hook_trace": the kept events grouped by the hook that
// produced them, the fourteen known hooks first in a fixed order. Pure.
#pragma once

#include <string>
#include <vector>

#include "morva/model/agent_event.h"
#include "morva/model/json.h"

namespace morva::server {

// The list as compact text, appended to `out`. Stored hook names pair with
// events only when there are at least as many names as events; otherwise each
// event's name is derived from its variant.
void write_hook_trace(std::string& out, const std::vector<AgentEvent>& events,
                      const std::vector<std::string>& hook_names);

// For tests only.
namespace testing {

// The same list as a JSON value, from the same description.
Json build_hook_trace(const std::vector<AgentEvent>& events,
                      const std::vector<std::string>& hook_names);

}  // namespace testing

}  // namespace morva::server
