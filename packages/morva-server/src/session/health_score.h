// The live health score of a session: nine dimension factors read from the
// watcher outputs stored on it, and their fixed weighted mean.
//
// The score has no memory beyond those outputs: the newest output carrying a
// metric decides its dimension. Sessions keep the factors in step as outputs
// come and go (session/observation_log.h); `testing::dimension_factors` folds
// a whole list, which is what those factors must always equal. Pure functions.
#pragma once

#include <concepts>
#include <ranges>
#include <string>

#include "morva/model/health_score.h"
#include "morva/model/json.h"

namespace morva::server {

// Nine factors of 1.0, the three optional dimensions absent.
HealthDimensions neutral_factors();

// Lets one stored watcher output set the factor of its dimension, when it
// carries that dimension's metric with the type the table asks for, and
// names the factor it set (nullptr for none). Feeding outputs oldest first
// leaves the newest one's value in place.
double HealthDimensions::*fold_observation(HealthDimensions& factors, const Json& observation);

// The weighted mean of the nine factors: their weighted sum, accumulated in
// table order, over the sum of the weights. Non-finite factors give a
// non-finite result.
double overall_health(const HealthDimensions& factors);

// The score as an ingest answer shows it.
struct HealthSnapshot {
  double overall = 1.0;
  HealthDimensions dimensions = neutral_factors();

  // {"dimensions": {nine numbers}, "overall": number, "trend": "stable"} as
  // compact text, written without building a JSON value: every ingest answer
  // carries one. Every non-finite number is written as null.
  void append_json(std::string& out) const;
  // The session's stored score: the given agent id, trend Stable, the three
  // optional dimensions absent, and 1.0 in place of every number the
  // snapshot writes as null.
  HealthScore to_health_score(std::string agent_id) const;
};

HealthSnapshot make_health_snapshot(const HealthDimensions& factors);

// For tests only.
namespace testing {

// The document of `HealthSnapshot::append_json` as a JSON value.
Json health_snapshot_json(const HealthSnapshot& snapshot);

// The factors of a list of stored watcher outputs (oldest first). A template
// so that any container of Json the session keeps will do.
template <std::ranges::input_range Observations>
  requires std::same_as<std::ranges::range_value_t<Observations>, Json>
HealthDimensions dimension_factors(const Observations& observations) {
  HealthDimensions factors = neutral_factors();
  for (const Json& observation : observations) fold_observation(factors, observation);
  return factors;
}

template <std::ranges::input_range Observations>
  requires std::same_as<std::ranges::range_value_t<Observations>, Json>
HealthSnapshot health_snapshot(const Observations& observations) {
  return make_health_snapshot(dimension_factors(observations));
}

}  // namespace testing

}  // namespace morva::server
