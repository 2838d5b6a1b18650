// The detector signal of one agent event: a flat JSON object of the named
// inputs the detectors look for ("tool_name", "context_pressure", "content",
// ...), with derived costs, quality scores, percentages and millisecond
// times. Detectors never see events, only such signals.
//
// A pure function of the event: no lock, no clock, no session.
#pragma once

#include <optional>

#include "morva/model/agent_event.h"
#include "morva/model/json.h"

namespace morva::server {

// The event's signal, or nullopt for an event that carries no detector input
// (thinking, cached calls, received messages, state transitions, completed
// output, a message that is not text, an empty output delta). Non-finite
// reals are written as null.
std::optional<Json> event_detection_signal(const AgentEvent& event);

}  // namespace morva::server
