// The live health score: nine factors from the stored watcher outputs (the
// newest output carrying a metric wins) and their fixed weighted mean.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "session/health_score.h"
#include "morva/model/json.h"
#include "support/health_folds.h"

namespace morva::server {
namespace {

// Non-finite metric values, used to show which formulas carry them through and which clamp them
// away.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds one stored watcher output: a "dimension" text plus one metric key, e.g. obs("cost",
// "cost_per_turn", 0.5) gives {"dimension":"cost","cost_per_turn":0.5}.
Json obs(const char* dimension, const char* key, Json value) {
  return Json{{"dimension", dimension}, {key, std::move(value)}};
}

// Covers only the six factors an output can move; accuracy, reliability and compliance are checked
// on their own because they stay at 1.0 in every case.
enum class Factor { Token, Latency, Cost, Orchestration, Security, ContextQuality };

double factor_of(const HealthDimensions& d, Factor f) {
  switch (f) {
    case Factor::Token: return d.token_efficiency;
    case Factor::Latency: return d.latency;
    case Factor::Cost: return d.cost;
    case Factor::Orchestration: return d.orchestration;
    case Factor::Security: return d.security;
    case Factor::ContextQuality: return d.context_quality;
  }
  // Not reached for the six enumerators; it only gives the function a return on every path.
  return 0;
}

struct FactorCase {
  const char* name;
  std::vector<Json> observations;
  Factor factor;
  double expected;
  std::optional<double> overall;  // checked exactly when given
};

const std::vector<FactorCase> kFactorCases = {
    {"cost 0.5", {obs("cost", "cost_per_turn", 0.5)}, Factor::Cost, 0.75, 0.9709302325581395},
    {"token 0.25", {obs("token", "cache_hit_rate", 0.25)}, Factor::Token, 0.25, 0.8953488372093024},
    {"two security issues", {obs("security", "issues_found", 2)}, Factor::Security, 0.7,
     0.9581395348837208},
    {"no security issue", {obs("security", "issues_found", 0)}, Factor::Security, 1.0, 1.0},
    {"a parsed count", {*parse_json(R"({"dimension":"security","issues_found":18446744073709551615})")},
     Factor::Security, 0.7, 0.9581395348837208},
    {"a parsed real is no count", {*parse_json(R"({"dimension":"security","issues_found":1e0})")},
     Factor::Security, 1.0, 1.0},
    {"security -1 ignored", {obs("security", "issues_found", -1)}, Factor::Security, 1.0, 1.0},
    {"security 1.5 ignored", {obs("security", "issues_found", 1.5)}, Factor::Security, 1.0, 1.0},
    {"security 2.0 is no count", {obs("security", "issues_found", 2.0)}, Factor::Security, 1.0, 1.0},
    {"security as text ignored", {obs("security", "issues_found", "2")}, Factor::Security, 1.0, 1.0},
    {"cost 3 clamps at 0", {obs("cost", "cost_per_turn", 3)}, Factor::Cost, 0.0, std::nullopt},
    {"latency 10000 clamps at 0", {obs("latency", "avg_ms", 10000)}, Factor::Latency, 0.0,
     std::nullopt},
    {"latency integer 2500", {obs("latency", "avg_ms", 2500)}, Factor::Latency, 0.5, std::nullopt},
    {"context 0.9", {obs("context_quality", "context_ratio", 0.9)}, Factor::ContextQuality,
     1.0 - 0.9, std::nullopt},
    {"context 2 clamps at 0", {obs("context_quality", "context_ratio", 2)}, Factor::ContextQuality,
     0.0, std::nullopt},
    {"negative cost above 1", {obs("cost", "cost_per_turn", -1.0)}, Factor::Cost, 1.5, std::nullopt},
    {"negative latency above 1", {obs("latency", "avg_ms", -5000)}, Factor::Latency, 2.0,
     std::nullopt},
    {"negative context above 1", {obs("context_quality", "context_ratio", -0.5)},
     Factor::ContextQuality, 1.5, std::nullopt},
    {"token unbounded above", {obs("token", "cache_hit_rate", 2)}, Factor::Token, 2.0, std::nullopt},
    {"token unbounded below", {obs("token", "cache_hit_rate", -1)}, Factor::Token, -1.0,
     std::nullopt},
    {"orchestration read as written", {obs("orchestration", "multi_agent_score", 0.2)},
     Factor::Orchestration, 0.2, std::nullopt},
    {"orch is not orchestration", {obs("orch", "multi_agent_score", 0.2)}, Factor::Orchestration,
     1.0, 1.0},
    {"newest wins", {obs("token", "cache_hit_rate", 0.9), obs("token", "cache_hit_rate", 0.1)},
     Factor::Token, 0.1, std::nullopt},
    {"newest carrying the metric wins",
     {obs("token", "cache_hit_rate", 0.3), obs("token", "other", 0.9),
      obs("token", "cache_hit_rate", "0.9"), obs("token", "cache_hit_rate", nullptr)},
     Factor::Token, 0.3, std::nullopt},
    {"names are case-sensitive", {obs("Token", "cache_hit_rate", 0.3)}, Factor::Token, 1.0, 1.0},
    {"no dimension text",
     {Json{{"dimension", 7}, {"cache_hit_rate", 0.3}}, Json{{"cache_hit_rate", 0.3}}, Json::array(),
      Json("token")},
     Factor::Token, 1.0, 1.0},
    {"watcher names that the score does not read",
     {obs("latency", "p50_ms", 9000), obs("security", "alert", true), obs("accuracy", "score", 0.1)},
     Factor::Latency, 1.0, 1.0},
};

TEST(IngestHealth, FactorsFollowTheTableAndTheNewestOutputWins) {
  // Only a non-negative JSON integer counts as issues_found: -1, 1.5, 2.0, a parsed 1e0 and the
  // text "2" leave security at 1.0, while 2 and the largest 64-bit count both give 0.7.
  for (const FactorCase& c : kFactorCases) {
    // Per metric, the newest output that carries it as a number wins. Outputs with another key,
    // text or null in that key, a non-text or missing dimension, or a name in a different case are
    // passed over, so 0.3 wins in the "newest carrying" row.
    HealthDimensions factors = testing::dimension_factors(c.observations);
    EXPECT_EQ(factor_of(factors, c.factor), c.expected) << c.name;
    if (c.overall) {
      EXPECT_EQ(overall_health(factors), *c.overall) << c.name;
    }
    // The three always-neutral dimensions and the optional ones.
    EXPECT_EQ(factors.accuracy, 1.0) << c.name;
    EXPECT_EQ(factors.reliability, 1.0) << c.name;
    EXPECT_EQ(factors.compliance, 1.0) << c.name;
    // Communication, memory and diversity must all convert to false, since the fold leaves them
    // unset.
    EXPECT_FALSE(factors.communication || factors.memory || factors.diversity) << c.name;
  }
}

// With no outputs every factor is 1.0, so the mean is exactly 1.0 and the trend reads "stable".
TEST(IngestHealth, NoOutputsScoreExactlyOneAndAnyContainerWillDo) {
  // A deque rather than a vector shows that health_snapshot accepts either container of outputs.
  const std::deque<Json> none;
  HealthSnapshot snapshot = testing::health_snapshot(none);
  EXPECT_EQ(snapshot.overall, 1.0);
  // The snapshot's own JSON holds only the nine factors, in key order, with a lowercase trend and
  // no optional keys.
  EXPECT_EQ(to_json_compact(testing::health_snapshot_json(snapshot)),
            R"({"dimensions":{"accuracy":1.0,"compliance":1.0,"context_quality":1.0,"cost":1.0,)"
            R"("latency":1.0,"orchestration":1.0,"reliability":1.0,"security":1.0,)"
            R"("token_efficiency":1.0},"overall":1.0,"trend":"stable"})");

  const std::deque<Json> cost{obs("cost", "cost_per_turn", 0.5)};
  // This matches the "cost 0.5" table row, so health_snapshot and dimension_factors agree.
  EXPECT_EQ(testing::health_snapshot(cost).overall, 0.9709302325581395);
}

TEST(IngestHealth, TheStoredScoreIsStableCarriesTheAgentAndLeavesOptionalsAbsent) {
  const std::vector<Json> outputs{obs("security", "issues_found", 2)};
  HealthScore score = testing::health_snapshot(outputs).to_health_score("agent-7");
  // The values 0.7 and 0.9581395348837208 match the "two security issues" row. Unlike the snapshot
  // JSON, the stored form lists communication, diversity and memory as null and writes the trend
  // as "Stable".
  EXPECT_EQ(to_json_compact(score.to_json()),
            R"({"agent_id":"agent-7","dimensions":{"accuracy":1.0,"communication":null,)"
            R"("compliance":1.0,"context_quality":1.0,"cost":1.0,"diversity":null,"latency":1.0,)"
            R"("memory":null,"orchestration":1.0,"reliability":1.0,"security":0.7,)"
            R"("token_efficiency":1.0},"overall":0.9581395348837208,"trend":"Stable"})");
}

TEST(IngestHealth, NonFiniteFactorsAreNullInTheSnapshotAndOneInTheStoredScore) {
  struct Case {
    const char* name;
    Json observation;
    const char* key;
  };
  // Each row makes one factor non-finite. NaN passes through every formula and infinite
  // orchestration is read as written. Cost -inf gives 1 - (-inf)/2 = +inf, which the lower clamp
  // keeps.
  const std::vector<Case> cases = {
      {"NaN cache hit rate", obs("token", "cache_hit_rate", kNaN), "token_efficiency"},
      {"infinite orchestration", obs("orchestration", "multi_agent_score", kInf), "orchestration"},
      {"NaN latency", obs("latency", "avg_ms", kNaN), "latency"},
      {"minus infinite cost", obs("cost", "cost_per_turn", -kInf), "cost"},
      {"NaN context", obs("context_quality", "context_ratio", kNaN), "context_quality"},
  };
  for (const Case& c : cases) {
    const std::vector<Json> outputs{c.observation};
    HealthSnapshot snapshot = testing::health_snapshot(outputs);
    Json written = testing::health_snapshot_json(snapshot);
    // A non-finite factor is written as null, and the weighted mean over it is non-finite too, so
    // overall is null as well.
    EXPECT_TRUE(written["dimensions"][c.key].is_null()) << c.name;
    EXPECT_TRUE(written["overall"].is_null()) << c.name;
    EXPECT_EQ(written["dimensions"]["accuracy"], 1.0) << c.name;

    HealthScore score = snapshot.to_health_score("a");
    // The stored score puts 1.0 where the snapshot's mean was non-finite.
    EXPECT_EQ(score.overall, 1.0) << c.name;
    Json stored = score.dimensions.to_json();
    // The stored factor is 1.0 where the snapshot wrote null.
    EXPECT_EQ(stored[c.key], 1.0) << c.name;
  }
  // Positive infinity in a clamped formula is a finite factor.
  const std::vector<Json> huge{obs("latency", "avg_ms", kInf)};
  // Latency gives 1 - inf/5000 = -inf, which the clamp at 0 turns into 0.0, unlike the -inf cost
  // above.
  EXPECT_EQ(testing::dimension_factors(huge).latency, 0.0);
}

}  // namespace
}  // namespace morva::server
