// The live health score of a session: nine dimension factors read from the
// watcher outputs stored on it, and their fixed weighted mean.
//
// The score has no memory beyond those outputs: the newest output carrying a
// metric decides its dimension. Sessions keep the factors in step as outputs
// come and go (session/observation_log.h); folding a whole list with
// `fold_observation` from `neutral_factors` gives what those factors must
// always equal. Pure functions.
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

  // {"dimensions": {nine numbers}, "overall": number, "trend": "stable"};
  // every non-finite number is written as null. The one list of the members,
  // in key byte order, for both forms below (a JsonRow or a TextRow,
  // base/json_rows.h).
  template <class Row>
  void write_members(Row& row) const {
    row.object("dimensions", [this](auto& factors) {
      const HealthDimensions& d = dimensions;
      factors.real_or_null("accuracy", d.accuracy);
      factors.real_or_null("compliance", d.compliance);
      factors.real_or_null("context_quality", d.context_quality);
      factors.real_or_null("cost", d.cost);
      factors.real_or_null("latency", d.latency);
      factors.real_or_null("orchestration", d.orchestration);
      factors.real_or_null("reliability", d.reliability);
      factors.real_or_null("security", d.security);
      factors.real_or_null("token_efficiency", d.token_efficiency);
    });
    row.real_or_null("overall", overall);
    row.text("trend", "stable");
  }
  // The same document as compact text, written without building it: every
  // ingest answer carries one.
  void append_json(std::string& out) const;
  // The session's stored score: the given agent id, trend Stable, the three
  // optional dimensions absent, and 1.0 in place of every number the
  // snapshot writes as null.
  HealthScore to_health_score(std::string agent_id) const;
};

HealthSnapshot make_health_snapshot(const HealthDimensions& factors);

}  // namespace morva::server
