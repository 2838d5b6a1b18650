// The health score folded from a whole list of stored watcher outputs at once,
// which the factors a session keeps in step must always equal.
#pragma once

#include <concepts>
#include <ranges>

#include "morva/model/json.h"
#include "session/health_score.h"

namespace morva::server::testing {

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

}  // namespace morva::server::testing
