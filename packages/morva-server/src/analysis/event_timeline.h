// The report's "event_log": one row per kept event that has a timeline form,
// and `append_tool_target`, the one-line display of a tool call's input that the
// timeline, the hook trace and the tool instances share. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/agent_event.h"
#include "morva/model/json.h"
#include "session/kept_events.h"

namespace morva::server {

// The rows of all `events` as compact text, appended to `out`; returns their
// number. A row is left out for an empty or non-text message and an empty or
// "["-led output delta.
std::uint64_t write_event_timeline(std::string& out, const KeptEvents& events);

// "Read /a/b", "$ npm test", "Edit → /a/b", "WebFetch: https://...", or for
// other tools the name and the first 60 characters of the input's JSON text.
void append_tool_target(std::string& out, std::string_view tool, const Json& input);

// The context ratio as a whole percentage: truncated, NaN and negatives 0,
// the 32-bit top for anything beyond it.
std::uint32_t pressure_percent(double ratio);

}  // namespace morva::server
