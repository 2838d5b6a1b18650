// The self-improvement views over the session store: the improvement cycle
// over finished sessions, the per-session weakness list, the proposed rule
// edits and the A/B test listing.
//
// Every function reads the rows it is given, with no lock held: each row was
// read under its own session's read lock (session/session_rows.h), so each
// shows its session at one instant. Rows come in the map's own order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "session/session.h"
#include "session/session_rows.h"

namespace morva::server {

// What the self-improvement listings read of one session.
struct MetaSessionRow {
  std::string session_id;  // the record's own id
  std::string agent_type;
  SessionStatus status = SessionStatus::Pending;
  std::uint64_t detection_count = 0;
  std::uint64_t intervention_count = 0;
  // Sums over the tools, stopping at 2^64-1 rather than wrapping round.
  std::uint64_t tool_errors = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t tools_with_errors = 0;  // tools the error map names
  // Mean of the pressure readings; 0.0 for none or when not finite.
  double context_pressure_avg = 0.0;
  // The largest reading that is a number; 0.0 for none.
  double context_pressure_peak = 0.0;

  static MetaSessionRow of(const std::string& id, const Session& session);
};

using MetaSessionRows = SessionRows<MetaSessionRow>;

// Completed or failed: the sessions the improvement cycle and the completed
// counts look at.
bool is_finished(SessionStatus status);

// The improvement cycle: "completed" with the grouped findings, or
// "not_enough_data" when no session is finished.
Json analyze_completed_sessions(const MetaSessionRows& sessions);

// {completed_sessions, session_count, total, total_detections,
//  total_interventions, weaknesses}.
Json weaknesses_json(const MetaSessionRows& sessions);

// {completed_sessions, edits, total}; every edit gets a new random id.
Json rule_edits_json(const MetaSessionRows& sessions);

// {ab_tests: [], message, sessions_available, total: 0}.
Json ab_tests_json(const MetaSessionRows& sessions);

// The acknowledgements: they look nothing up and change nothing.
Json rule_edit_accepted_json(const std::string& id);
Json rule_edit_rejected_json(const std::string& id);

}  // namespace morva::server
