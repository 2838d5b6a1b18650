// Five fixed rules over a whole session, applied by both ingest routes beside
// the preset's detectors: a tool called over and over, high context pressure,
// a high share of failed tool calls, high token use per event, and credentials
// in tool output.
//
// The rules only read the session. What keeps a condition from being reported
// again lives on the session and is written by the callers: the loop rule
// skips `looped_tools`, the pressure, error-rate and token rules skip the
// categories in `detection_categories`, and the credential scan skips a
// finding equal to one already in `detections`.
#pragma once

#include <vector>

#include "morva/model/json.h"
#include "session/session.h"

namespace morva::server {

// Entries in the shapes of the ingest answer: detection entries {"category",
// "confidence", "description", "severity"}, strategy entries {"detection",
// "intervention", "strategy"} and intervention entries {"action", "strategy"}.
struct RuleFindings {
  std::vector<Json> detections;
  std::vector<Json> strategies;
  std::vector<Json> interventions;
};

// Runs the rules in their fixed order over `session`. Reads only; the caller
// holds the session's read lock during the call.
RuleFindings analyze_session_rules(const Session& session);

}  // namespace morva::server
