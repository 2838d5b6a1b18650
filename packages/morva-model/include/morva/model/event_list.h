// Small helpers over event lists and JSON lists used by the session store and
// the report routes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "morva/model/agent_event.h"
#include "morva/model/json.h"

namespace morva {

// The newest `limit` events as an array, newest first. An event that cannot be
// written is left out but still counts toward the limit.
Json recent_events_to_json(const std::vector<AgentEvent>& events, std::size_t limit);

// Every event as an array, in list order: one entry per event, an empty object
// standing in for an event that cannot be written, so positions and counts
// match the list.
Json events_to_json_list(const std::vector<AgentEvent>& events);

// The string elements of a JSON array, in order; anything else gives an empty list.
std::vector<std::string> string_list_from_json(const Json& value);

}  // namespace morva
