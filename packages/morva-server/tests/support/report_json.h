// The analysis report's lists and the whole report as JSON values, built from
// the same row descriptions as the text the server writes (the *_rows.h
// headers under analysis/), so the tests can read single members and compare
// the served text with an independent rendering.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/session_analysis.h"
#include "morva/model/agent_event.h"
#include "morva/model/json.h"
#include "session/kept_events.h"
#include "session/session.h"

namespace morva::server::testing {

// The row of the event at `position` (counted from 0), or nothing where the
// text form writes none.
std::optional<Json> build_event_timeline(std::uint64_t position, const AgentEvent& event);
// `append_tool_target` as a string.
std::string tool_target(std::string_view tool, const Json& input);

Json build_hook_trace(const KeptEvents& events);

Json build_tool_instances(const KeptEvents& events);
Json build_prompt_instances(const KeptEvents& events);
// `append_tool_result_summary` as a string.
std::string tool_result_summary(std::string_view tool, std::string_view content);

// The whole report as one JSON value: the served report's members with the
// four long lists built as values.
Json build_session_analysis(const Session& session, const Clock& now = Timestamp::now);

}  // namespace morva::server::testing
