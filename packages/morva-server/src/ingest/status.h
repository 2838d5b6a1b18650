// The two status answers over every session of the store: the monitor's
// totals (camelCase keys, as every ingest answer) and one row per agent type
// (snake_case keys).
//
// Pure functions over the sessions; the route holds each session's read lock
// for the whole walk, so each row shows its session at one instant.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "morva/model/json.h"
#include "session/store.h"

namespace morva::server {

// The task that single-event ingest gives a session created before any
// prompt is known; sessions still carrying it count as auto-created.
inline constexpr std::string_view kLiveSessionTask = "(live agent session)";

// {"activeSessions", "autoCreatedSessions", "message", "status": "ok",
//  "totalDetections", "totalEventsInRing", "totalInterventions",
//  "totalObservations", "totalSessions"}.
Json ingest_status(const SessionsView& sessions);

// One row per agent type: every type the sessions carry plus the well-known
// agents shown before they are seen. Rows are {"active_sessions",
// "agent_type", "last_seen", "session_count", "status"}.
std::map<std::string, Json> collect_agent_type_rows(const SessionsView& sessions);

// {"agents": [rows in the map's order], "total_agent_types_detected"}.
Json agents_status(const SessionsView& sessions);

}  // namespace morva::server
