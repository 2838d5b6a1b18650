// The report's "hook_trace": the kept events grouped by the hook that
// produced them, the fourteen known hooks first in a fixed order. Pure.
#pragma once

#include <string>

#include "morva/model/agent_event.h"
#include "morva/model/json.h"
#include "session/kept_events.h"

namespace morva::server {

// Events are grouped under their stored hook names when every kept event
// carries one; otherwise each event's name is derived from its variant.
Json build_hook_trace(const KeptEvents& events);
// The same list as compact text, appended to `out`.
void write_hook_trace(std::string& out, const KeptEvents& events);

// The name an event gets when the stored names cannot be used.
std::string derived_hook_name(const AgentEvent& event);

}  // namespace morva::server
