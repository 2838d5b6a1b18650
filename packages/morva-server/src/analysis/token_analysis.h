// The "token_analysis" object of a session's report: its four token totals,
// their cost at the prices of the session's model, what cache reads saved, and
// a few ratios. Computed afresh from the record; changes nothing.
#pragma once

#include "morva/model/json.h"
#include "session/session.h"

namespace morva::server {

// The model name the report prices and shows: the session's, else "unknown".
std::string pricing_model_name(const Session& session);

// (cache read / input) × 100; 0.0 without input. Never capped.
double cache_hit_percent(const Session& session);

// The 15-member object. Sums saturate at the largest 64-bit value.
Json token_analysis_json(const Session& session);

}  // namespace morva::server
