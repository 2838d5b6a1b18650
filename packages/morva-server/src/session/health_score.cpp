/*
 * Turns stored watcher outputs into nine dimension factors and a weighted health score. Callers
 * start from neutral_factors and feed each output through fold_observation, which sets at most one
 * factor per output and reports which one. overall_health then takes the weighted mean of the
 * factors. make_health_snapshot freezes factors and score for an answer, and to_health_score turns
 * that snapshot into the stored score, putting 1.0 where a number is not finite.
 */
#include "session/health_score.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/json_reads.h"
#include "base/json_rows.h"

namespace morva::server {

namespace {

// The weights add up to 0.86; summed in table order in doubles they give the
// double just below it, so nine factors of 1.0 score exactly 1.0.
constexpr double kWeightSum = 0.8599999999999999;

// 1 - min(value, 1), never below 0. A NaN stays NaN (and is reported as null),
// where std::min/std::max would silently pick a bound.
double complement_at_least_zero(double value) {
  if (std::isnan(value)) return value;
  double factor = 1.0 - std::min(value, 1.0);
  return factor < 0.0 ? 0.0 : factor;
}

// Infinities and NaN become the neutral 1.0, so the stored score holds a number wherever the
// snapshot would write null.
double finite_or_one(double value) { return std::isfinite(value) ? value : 1.0; }

}  // namespace

HealthDimensions neutral_factors() {
  HealthDimensions factors;
  factors.token_efficiency = 1.0;
  factors.latency = 1.0;
  factors.cost = 1.0;
  factors.accuracy = 1.0;
  factors.orchestration = 1.0;
  factors.security = 1.0;
  factors.reliability = 1.0;
  factors.context_quality = 1.0;
  factors.compliance = 1.0;
  return factors;
}

// Returns a pointer-to-member so the caller learns which factor changed. With no dimension text,
// an unknown name or a missing metric, it leaves factors untouched and returns nullptr.
double HealthDimensions::*fold_observation(HealthDimensions& factors, const Json& observation) {
  const auto dimension = text_of(observation, "dimension");
  if (!dimension) return nullptr;
  const std::string_view name = *dimension;

  // The names read here are the ones the score has always read; several are
  // not what the watchers write ("orch", "p50_ms", ...), which leaves those
  // factors at 1.0 for hook-fed sessions.
  auto set = [&factors](double HealthDimensions::*factor, double value) {
    factors.*factor = value;
    return factor;
  };
  if (name == "token") {
    if (auto rate = ratio_of(observation, "cache_hit_rate")) {
      return set(&HealthDimensions::token_efficiency, *rate);
    }
  } else if (name == "latency") {
    if (auto avg_ms = ratio_of(observation, "avg_ms")) {
      // Latency is scaled against 5000 ms: an avg_ms of 1000 gives 1 - 0.2 = 0.8, and 5000 ms or
      // more gives 0.
      return set(&HealthDimensions::latency, complement_at_least_zero(*avg_ms / 5000.0));
    }
  } else if (name == "cost") {
    if (auto cost = ratio_of(observation, "cost_per_turn")) {
      // A cost_per_turn of 0.4 gives 1 - 0.2 = 0.8; a cost of 2.0 or more gives 0.
      return set(&HealthDimensions::cost, complement_at_least_zero(*cost * 0.5));
    }
  } else if (name == "orchestration") {
    if (auto score = ratio_of(observation, "multi_agent_score")) {
      return set(&HealthDimensions::orchestration, *score);
    }
  } else if (name == "security") {
    const Json* issues = json_member(observation, "issues_found");
    if (auto count = issues ? json_integer_count(*issues) : std::nullopt) {
      // Any nonzero issue count scores 0.7, whatever its size; a value json_integer_count rejects
      // leaves security unchanged.
      return set(&HealthDimensions::security, *count == 0 ? 1.0 : 0.7);
    }
  } else if (name == "context_quality") {
    if (auto ratio = ratio_of(observation, "context_ratio")) {
      return set(&HealthDimensions::context_quality, complement_at_least_zero(*ratio));
    }
  }
  // accuracy, reliability and compliance have no branch here, so observations never move them from
  // what they held.
  return nullptr;
}

double overall_health(const HealthDimensions& factors) {
  double sum = 0.0;
  sum += 0.12 * factors.token_efficiency;
  sum += 0.08 * factors.latency;
  sum += 0.10 * factors.cost;
  sum += 0.12 * factors.accuracy;
  sum += 0.08 * factors.orchestration;
  sum += 0.12 * factors.security;
  sum += 0.08 * factors.reliability;
  sum += 0.08 * factors.context_quality;
  sum += 0.08 * factors.compliance;
  // Dividing by kWeightSum keeps nine factors of 1.0 at exactly 1.0. With token_efficiency 0.5 and
  // the rest 1.0, the sum drops by 0.06, giving about 0.80 / 0.86 ≈ 0.930.
  return sum / kWeightSum;
}

HealthSnapshot make_health_snapshot(const HealthDimensions& factors) {
  HealthSnapshot snapshot;
  snapshot.dimensions = factors;
  // Only the nine factors are written, so the optional dimensions are dropped from the snapshot.
  snapshot.dimensions.communication.reset();
  snapshot.dimensions.memory.reset();
  snapshot.dimensions.diversity.reset();
  snapshot.overall = overall_health(factors);
  return snapshot;
}

void HealthSnapshot::append_json(std::string& out) const {
  TextRow row(out);
  write_members(row);
}

HealthScore HealthSnapshot::to_health_score(std::string agent_id) const {
  HealthScore score;
  score.agent_id = std::move(agent_id);
  score.overall = finite_or_one(overall);
  HealthDimensions& d = score.dimensions;
  d.token_efficiency = finite_or_one(dimensions.token_efficiency);
  d.latency = finite_or_one(dimensions.latency);
  d.cost = finite_or_one(dimensions.cost);
  d.accuracy = finite_or_one(dimensions.accuracy);
  d.orchestration = finite_or_one(dimensions.orchestration);
  d.security = finite_or_one(dimensions.security);
  d.reliability = finite_or_one(dimensions.reliability);
  d.context_quality = finite_or_one(dimensions.context_quality);
  d.compliance = finite_or_one(dimensions.compliance);
  // The trend is fixed because the score keeps no earlier value to compare against.
  score.trend = HealthTrend::Stable;
  return score;
}

}  // namespace morva::server
