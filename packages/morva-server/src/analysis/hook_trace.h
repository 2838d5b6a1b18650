// The report's "hook_trace": the kept events grouped by the hook that
// produced them, the fourteen known hooks first in a fixed order. Pure.
#pragma once

#include <string>

#include "morva/model/agent_event.h"
#include "morva/model/json.h"
#include "session/kept_events.h"

namespace morva::server {

// The list as compact text, appended to `out`. Events are grouped under their
// stored hook names when every kept event carries one; otherwise each event's
// name is derived from its variant.
void write_hook_trace(std::string& out, const KeptEvents& events);

}  // namespace morva::server
