// The audit and analytics answers over a store filled by a small builder,
// without a socket.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "morva/model/json.h"
#include "views/analytics.h"
#include "views/audit.h"
#include "support/map_rows.h"

namespace morva::server {
namespace {

// Builds an output event from agent "a" whose text is "out <i>" and whose timestamp is i seconds
// after the epoch, so output(5) shows as 1970-01-01T00:00:05Z in the event lists checked below.
AgentEvent output(int i) { return events::OutputDelta{"a", "out " + std::to_string(i), Timestamp{i, 0}}; }

// Structured message content that is not an object has no JSON form.
AgentEvent unwritable() {
  // In the audit event lists this event keeps its place but shows as an empty object, as the test
  // at the held-events case checks.
  return events::MessageSent{"a", {"b"}, MessageContent{content::Structured{Json::array({"structured"})}},
                             Timestamp{}};
}

// Describes one session for StoreBuilder::add; any field a caller leaves out keeps its default:
// pending, no health score, no run result, no events and an event count of zero. Calls must name
// the fields in declaration order, as C++20 designated initializers require.
struct SessionShape {
  std::string id;
  SessionStatus status = SessionStatus::Pending;
  std::optional<double> overall = std::nullopt;  // a health score when set
  HealthTrend trend = HealthTrend::Stable;
  std::optional<std::uint64_t> interventions = std::nullopt;  // a run result when set
  std::vector<AgentEvent> events = {};
  // Copied as it stands, apart from the length of events, so a test can make the ingested count
  // and the held list disagree.
  std::uint64_t event_count = 0;
};

class StoreBuilder {
 public:
  // Creates the session with task "task of <id>", agent type "claude-code" and mode "solo", then
  // sets the status. It attaches a health score (agent_id equal to the session id) only when
  // overall is set, and a run result only when interventions is set. Events are moved in order.
  // Returns *this so adds can be chained.
  StoreBuilder& add(SessionShape shape) {
    Session session = Session::create(shape.id, "task of " + shape.id, "claude-code", "solo");
    session.status = shape.status;
    if (shape.overall) {
      HealthScore score;
      score.agent_id = shape.id;
      score.overall = *shape.overall;
      score.trend = shape.trend;
      session.health_score = score;
    }
    // The other run-result fields are fixed; the report test rebuilds this same value to compare
    // against the answer's "result".
    if (shape.interventions) session.result = HarnessRunResult{"py-agent", 4, 2, *shape.interventions, true};
    for (AgentEvent& event : shape.events) session.events.push_back(std::move(event));
    session.event_count = shape.event_count;
    SessionStore::put(map_, std::move(session));
    return *this;
  }
  const SessionMap& map() const { return map_; }
  // Returns nullptr for an unknown id, which the audit views take as a missing session.
  const Session* find(const std::string& id) const {
    auto found = map_.find(id);
    return found == map_.end() ? nullptr : &found->second;
  }

 private:
  SessionMap map_;
};

// The pairs' const string key matches the value type of a map, so the initializer list can build
// QueryValues directly.
QueryValues query(std::initializer_list<std::pair<const std::string, std::string>> pairs) {
  return QueryValues(pairs);
}

// ---- audit ------------------------------------------------------------------

TEST(AuditViews, MissingSessionFourDifferentAnswers) {
  StoreBuilder empty;
  StoreBuilder other;
  other.add({.id = "other", .events = {output(1)}});
  // An empty store and one holding another session must give the same four answers for the missing
  // id. Events echoes the id with an empty list. Report and replay carry only the error. Export
  // still claims success with zero events in the default "json" format.
  for (const StoreBuilder* store : {&empty, &other}) {
    const Session* none = store->find("nope");
    ASSERT_EQ(none, nullptr);
    EXPECT_EQ(to_json_compact(audit_events_json(none, "nope", query({{"type", "x"}}))),
              R"({"error":"session not found","events":[],"session_id":"nope"})");
    EXPECT_EQ(to_json_compact(audit_report_json(none, "nope")), R"({"error":"session not found"})");
    EXPECT_EQ(to_json_compact(audit_replay_json(none, "nope")), R"({"error":"session not found"})");
    EXPECT_EQ(to_json_compact(audit_export_json(none, "nope", {})),
              R"({"events":0,"exported":true,"format":"json","session_id":"nope"})");
  }
}

TEST(AuditViews, SessionWithoutEvents) {
  StoreBuilder store;
  // A running session with no events, health score or run result: lists come back empty and
  // "result" is null.
  store.add({.id = "s", .status = SessionStatus::Running});
  const Session* s = store.find("s");
  EXPECT_EQ(to_json_compact(audit_events_json(s, "s", {})),
            R"({"count":0,"events":[],"filters":{},"session_id":"s"})");
  EXPECT_EQ(to_json_compact(audit_replay_json(s, "s")), R"({"bookmarks":[],"session_id":"s","timeline":[]})");
  EXPECT_EQ(to_json_compact(audit_report_json(s, "s")),
            R"({"agent_type":"claude-code","events_count":0,"harness_effectiveness":"passive",)"
            R"("result":null,"session_id":"s","status":"running","task":"task of s"})");
  EXPECT_EQ(audit_export_json(s, "s", {})["events"], 0);
}

TEST(AuditViews, EveryHeldEventOldestFirstWithEmptyObjectsForUnwritableOnes) {
  StoreBuilder store;
  // 5 held events of 900 ingested: every count is the held list's length.
  store.add({.id = "s",
             .events = {output(1), output(2), unwritable(), output(4), output(5)},
             .event_count = 900});
  const Session* s = store.find("s");
  // The type and limit=2 query values would narrow the list if they were applied, yet all five
  // held events come back.
  Json events = audit_events_json(s, "s", query({{"type", "tool_call_end"}, {"limit", "2"}}));
  EXPECT_EQ(events["count"], 5);
  ASSERT_EQ(events["events"].size(), 5u);
  EXPECT_EQ(events["events"][0], *output(1).to_json());
  EXPECT_EQ(events["events"][1]["text"], "out 2");
  // The unwritable event stays at index 2 as an empty object, so later events keep their
  // positions.
  EXPECT_EQ(events["events"][2], Json::object());
  EXPECT_EQ(events["events"][4]["timestamp"], "1970-01-01T00:00:05Z");
  // Echoed, never applied.
  EXPECT_EQ(to_json_compact(events["filters"]), R"({"limit":"2","type":"tool_call_end"})");

  Json replay = audit_replay_json(s, "s");
  // The replay timeline is the same list, in the same order, as the events answer.
  EXPECT_EQ(replay["timeline"], events["events"]);
  EXPECT_EQ(audit_report_json(s, "s")["events_count"], 5);
  EXPECT_EQ(audit_export_json(s, "s", {})["events"], 5);
}

// The format value is echoed verbatim, even when empty or formula-like. Only the exact key
// "format" counts, so "Format" falls back to "json". Every answer has exactly four keys.
TEST(AuditViews, ExportFormat) {
  StoreBuilder store;
  store.add({.id = "s", .events = {output(1)}});
  struct Case {
    const char* name;
    QueryValues query;
    const char* format;
  } cases[] = {
      {"absent", {}, "json"},
      {"empty", query({{"format", ""}}), ""},
      {"csv", query({{"format", "csv"}}), "csv"},
      {"decoded", query({{"format", "=1+1"}}), "=1+1"},
      {"other keys ignored", query({{"Format", "x"}, {"type", "y"}}), "json"},
  };
  for (const auto& c : cases) {
    Json answer = audit_export_json(store.find("s"), "s", c.query);
    EXPECT_EQ(answer["format"], c.format) << c.name;
    EXPECT_EQ(answer.size(), 4u) << c.name;
    EXPECT_EQ(answer["exported"], true) << c.name;
  }
}

// Each status maps to its lower-case word. Effectiveness is "active" only when a run result has a
// nonzero intervention count; a count of zero or no result at all gives "passive".
TEST(AuditViews, ReportStatusAndEffectiveness) {
  struct Case {
    SessionStatus status;
    std::optional<std::uint64_t> interventions;
    const char* status_text;
    const char* effectiveness;
  } cases[] = {
      {SessionStatus::Pending, std::nullopt, "pending", "passive"},
      {SessionStatus::Running, 0, "running", "passive"},
      {SessionStatus::Paused, 3, "paused", "active"},
      {SessionStatus::Completed, std::nullopt, "completed", "passive"},
      {SessionStatus::Failed, 1, "failed", "active"},
      {SessionStatus::Cancelled, 0, "cancelled", "passive"},
  };
  for (const auto& c : cases) {
    StoreBuilder store;
    store.add({.id = "stored", .status = c.status, .interventions = c.interventions});
    // The answer's id is the request's text.
    Json report = audit_report_json(store.find("stored"), "asked-for");
    EXPECT_EQ(report["status"], c.status_text);
    EXPECT_EQ(report["harness_effectiveness"], c.effectiveness) << c.status_text;
    EXPECT_EQ(report["session_id"], "asked-for");
    if (c.interventions) {
      EXPECT_EQ(report["result"], (HarnessRunResult{"py-agent", 4, 2, *c.interventions, true}.to_json()));
    } else {
      EXPECT_TRUE(report["result"].is_null()) << c.status_text;
    }
  }
}

// ---- analytics ----------------------------------------------------------------

TEST(AnalyticsViews, EmptyStoreExactBytes) {
  SessionMap empty;
  EXPECT_EQ(to_json_compact(analytics_overview_json(testing::rows_of(empty))),
            R"({"avg_health":1.0,"completed":0,"interventions_total":0,"running":0,)"
            R"("total_cost":0.0,"total_sessions":0,"total_tokens":0})");
  EXPECT_EQ(to_json_compact(analytics_tokens_json(testing::rows_of(empty))), R"({"tokens":[]})");
  EXPECT_EQ(to_json_compact(analytics_costs_json(testing::rows_of(empty))), R"({"costs":[]})");
  EXPECT_EQ(to_json_compact(analytics_interventions_json(testing::rows_of(empty))), R"({"interventions":[],"total":0})");
  EXPECT_EQ(to_json_compact(analytics_health_json(testing::rows_of(empty))), R"({"health_trend":[]})");
}

TEST(AnalyticsViews, OneSessionPerStatus) {
  StoreBuilder store;
  const char* words[] = {"pending", "running", "paused", "completed", "failed", "cancelled"};
  // The cast relies on the enum's values 0 to 5 being in the same order as words, which the
  // per-row status checks below confirm.
  for (int i = 0; i < 6; ++i) {
    store.add({.id = words[i], .status = static_cast<SessionStatus>(i), .overall = 0.25,
               .interventions = 3});
  }
  // Only the completed and running sessions are counted, one each. avg_health stays 1.0 and
  // interventions_total stays 0 even though every session has a 0.25 score and a run result of 3.
  EXPECT_EQ(to_json_compact(analytics_overview_json(testing::rows_of(store.map()))),
            R"({"avg_health":1.0,"completed":1,"interventions_total":0,"running":1,)"
            R"("total_cost":0.0,"total_sessions":6,"total_tokens":0})");
  Json tokens = analytics_tokens_json(testing::rows_of(store.map()))["tokens"];
  Json costs = analytics_costs_json(testing::rows_of(store.map()))["costs"];
  ASSERT_EQ(tokens.size(), 6u);
  ASSERT_EQ(costs.size(), 6u);
  // Row order is not assumed; each row is checked against the id it carries.
  for (std::size_t i = 0; i < 6; ++i) {
    // Each row's status is the word of the session stored under its id.
    std::string id = tokens[i]["session_id"];
    EXPECT_EQ(tokens[i]["status"], id);
    EXPECT_EQ(to_json_compact(tokens[i]), R"({"session_id":")" + id + R"(","status":")" + id + R"(","tokens":0})");
    std::string cost_id = costs[i]["session_id"];
    EXPECT_EQ(to_json_compact(costs[i]), R"({"cost":0.0,"session_id":")" + cost_id + R"(","status":")" + cost_id + R"("})");
  }
}

// A health row appears only when a score is set. A NaN or infinite score still gets a row, with
// "overall" written as null.
TEST(AnalyticsViews, HealthRowsOnlyForScoredSessions) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::optional<double> overall;
    HealthTrend trend;
    const char* row;  // nullptr: no row
  } cases[] = {
      {"unscored", std::nullopt, HealthTrend::Stable, nullptr},
      {"stable", 0.5, HealthTrend::Stable, R"({"overall":0.5,"session_id":"s","trend":"Stable"})"},
      {"improving", 0.25, HealthTrend::Improving, R"({"overall":0.25,"session_id":"s","trend":"Improving"})"},
      {"degrading", 1.0, HealthTrend::Degrading, R"({"overall":1.0,"session_id":"s","trend":"Degrading"})"},
      {"NaN", kNaN, HealthTrend::Stable, R"({"overall":null,"session_id":"s","trend":"Stable"})"},
      {"infinite", -kInf, HealthTrend::Stable, R"({"overall":null,"session_id":"s","trend":"Stable"})"},
  };
  for (const auto& c : cases) {
    StoreBuilder store;
    store.add({.id = "s", .overall = c.overall, .trend = c.trend});
    // Wraps the expected row in the health_trend array, or expects an empty array when the case
    // has no row.
    std::string expected = c.row ? std::string("{\"health_trend\":[") + c.row + "]}" : R"({"health_trend":[]})";
    EXPECT_EQ(to_json_compact(analytics_health_json(testing::rows_of(store.map()))), expected) << c.name;
    // Unscored sessions still have token and cost rows.
    EXPECT_EQ(analytics_tokens_json(testing::rows_of(store.map()))["tokens"].size(), 1u) << c.name;
    EXPECT_EQ(analytics_costs_json(testing::rows_of(store.map()))["costs"].size(), 1u) << c.name;
  }
}

// The total adds the intervention counts of sessions with run results and stops at the largest
// uint64. For example, 2^63 + 2^63 would wrap to 0 in plain unsigned arithmetic, but it is
// expected to be the maximum, and adding 5 more keeps it there. The interventions list stays empty
// and the overview's interventions_total stays 0 in every case.
TEST(AnalyticsViews, InterventionTotalSumsRunResultsAndSaturates) {
  // 2^63, half of what a uint64 can hold plus one.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint64_t>> results;
    std::uint64_t total;
  } cases[] = {
      {"no run results", {std::nullopt, std::nullopt}, 0},
      {"3 + 4", {3, 4, std::nullopt}, 7},
      {"zero counts", {0, 0}, 0},
      {"two of 2^63", {kHalf, kHalf}, std::numeric_limits<std::uint64_t>::max()},
      {"past the largest", {kHalf, kHalf, 5}, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    StoreBuilder store;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      // Ids s0, s1 and so on are distinct, so each result becomes its own session.
      store.add({.id = "s" + std::to_string(i), .interventions = c.results[i]});
    }
    Json answer = analytics_interventions_json(testing::rows_of(store.map()));
    EXPECT_EQ(answer["total"].get<std::uint64_t>(), c.total) << c.name;
    EXPECT_EQ(answer["interventions"], Json::array()) << c.name;
    EXPECT_EQ(analytics_overview_json(testing::rows_of(store.map()))["interventions_total"], 0) << c.name;
  }
}

}  // namespace
}  // namespace morva::server
