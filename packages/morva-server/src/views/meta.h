// The self-improvement views over the session store: the improvement cycle
// over finished sessions, the per-session weakness list, the proposed rule
// edits and the A/B test listing.
//
// Every function reads the sessions it is given and changes nothing; the
// caller holds each session's read lock for the whole call, so each row shows
// its session at one instant. Sessions are visited in the map's own order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "session/session.h"
#include "session/store.h"

namespace morva::server {

// What the improvement cycle needs of one finished session.
struct MetaSessionRow {
  std::string session_id;
  std::string agent_type;
  std::uint64_t detection_count = 0;
  std::uint64_t intervention_count = 0;
  std::uint64_t tool_errors = 0;
  std::uint64_t tool_calls = 0;
  // Mean of the pressure readings; 0.0 for none or when not finite.
  double context_pressure_avg = 0.0;
};

// Completed or failed: the sessions the improvement cycle and the completed
// counts look at.
bool is_finished(SessionStatus status);

MetaSessionRow session_meta_row(const Session& session);

// The improvement cycle: "completed" with the grouped findings, or
// "not_enough_data" when no session is finished.
Json analyze_completed_sessions(const SessionsView& sessions);

// {completed_sessions, session_count, total, total_detections,
//  total_interventions, weaknesses}.
Json weaknesses_json(const SessionsView& sessions);

// {completed_sessions, edits, total}; every edit gets a new random id.
Json rule_edits_json(const SessionsView& sessions);

// {ab_tests: [], message, sessions_available, total: 0}.
Json ab_tests_json(const SessionsView& sessions);

// The acknowledgements: they look nothing up and change nothing.
Json rule_edit_accepted_json(const std::string& id);
Json rule_edit_rejected_json(const std::string& id);

}  // namespace morva::server
