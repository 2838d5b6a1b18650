// The two status answers over every session of the store: the monitor's
// totals (camelCase keys, as every ingest answer) and one row per agent type
// (snake_case keys).
//
// Pure functions over rows, with no lock held: each row was read under its
// own session's read lock (session/session_rows.h), so each shows its session
// at one instant.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "morva/model/json.h"
#include "morva/model/timestamp.h"
#include "session/session.h"
#include "session/session_rows.h"

namespace morva::server {

// The task that single-event ingest gives a session created before any
// prompt is known; sessions still carrying it count as auto-created.
inline constexpr std::string_view kLiveSessionTask = "(live agent session)";

// What the two status answers read of one session.
struct StatusRow {
  std::string agent_type;
  SessionStatus status = SessionStatus::Pending;
  bool auto_created = false;  // still carries kLiveSessionTask
  Timestamp last_seen;        // completion, else creation
  // Lengths of the kept lists.
  std::uint64_t events = 0;
  std::uint64_t observations = 0;
  std::uint64_t detections = 0;
  std::uint64_t interventions = 0;

  static StatusRow of(const std::string& id, const Session& session);
};

using StatusRows = SessionRows<StatusRow>;

// {"activeSessions", "autoCreatedSessions", "message", "status": "ok",
//  "totalDetections", "totalEventsInRing", "totalInterventions",
//  "totalObservations", "totalSessions"}.
Json ingest_status(const StatusRows& sessions);

// One row per agent type: every type the sessions carry plus the well-known
// agents shown before they are seen. Rows are {"active_sessions",
// "agent_type", "last_seen", "session_count", "status"}.
std::map<std::string, Json> collect_agent_type_rows(const StatusRows& sessions);

// {"agents": [rows in the map's order], "total_agent_types_detected"}.
Json agents_status(const StatusRows& sessions);

}  // namespace morva::server
