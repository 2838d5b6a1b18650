// The self-improvement rules over stores built in code: the improvement
// cycle, the weakness list and the rule edits.
#include "views/meta.h"

#include <gtest/gtest.h>

#include "morva/model/saturating.h"
#include "support/map_rows.h"

#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>


namespace morva::server {
namespace {

using Counts = std::map<std::string, std::uint64_t>;
// A NaN reading makes the pressure mean 0 but is skipped when the highest reading is taken.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest 64-bit count, used to show sums stopping at it instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sets only what these rules read: status, per-tool call and error counts and pressure readings.
// Detections and interventions are filled with empty objects, since the cases depend only on how
// many there are.
Session make_session(const std::string& id, SessionStatus status, Counts tool_counts,
                     Counts tool_errors, std::vector<double> pressure = {},
                     std::size_t n_detections = 0, std::size_t n_interventions = 0) {
  Session session = Session::create(id, "task", "claude-code", "claude-code");
  session.status = status;
  session.tool_counts = std::move(tool_counts);
  session.tool_errors = std::move(tool_errors);
  session.context_pressure_history = std::move(pressure);
  session.detections.assign(n_detections, Json::object());
  session.interventions.assign(n_interventions, Json::object());
  return session;
}

// The improvement cycle over one finished session: {pattern, severity, detail}
// of every finding, in rule order.
struct Expected {
  std::string pattern;
  std::string severity;
  std::string detail;
};

// Stores the one session in a fresh map, analyzes it, and flattens the grouped answer back into
// findings. With a single session, each finding must have count 1 and repeat its group's pattern.
// The reported total must equal the number flattened.
std::vector<Expected> improve_findings(Session session) {
  SessionMap map;
  SessionStore::put(map, std::move(session));
  Json answer = analyze_completed_sessions(testing::rows_of(map));
  std::vector<Expected> out;
  EXPECT_EQ(answer["status"], "completed") << answer;
  for (const Json& group : answer["weaknesses"]) {
    for (const Json& finding : group["instances"]) {
      out.push_back({finding["pattern"], finding["severity"], finding["detail"]});
      EXPECT_EQ(finding["count"], 1);
      EXPECT_EQ(finding["pattern"], group["pattern"]);
    }
  }
  EXPECT_EQ(answer["weaknesses_found"], out.size());
  return out;
}

// Equality and PrintTo let gtest compare vectors of Expected and print readable differences.
bool operator==(const Expected& a, const Expected& b) {
  return a.pattern == b.pattern && a.severity == b.severity && a.detail == b.detail;
}
void PrintTo(const Expected& e, std::ostream* os) {
  *os << "{" << e.pattern << ", " << e.severity << ", " << e.detail << "}";
}

const std::string kDash = "\u2014";

// The error rate is total errors over total calls. Above 0.3 it gives a warning and above 0.5 a
// critical finding, so 2 of 4 (0.5) is a warning and exactly 0.3 gives nothing.
TEST(ImproveCycle, RulesFireOnlyAboveTheirThresholds) {
  struct Case {
    const char* name;
    Session session;
    std::vector<Expected> expected;
  };
  auto failed = SessionStatus::Failed;
  auto completed = SessionStatus::Completed;
  std::vector<Case> cases;
  cases.push_back({"2 of 4 is 50%, not above 0.5",
                   make_session("a", failed, {{"Bash", 4}}, {{"Bash", 2}}),
                   {{"high_tool_error_rate", "warning", "50% tool error rate (2 errors / 4 calls)"}}});
  cases.push_back({"rate exactly 0.3", make_session("a", completed, {{"Bash", 10}}, {{"Bash", 3}}), {}});
  cases.push_back({"4 of 10", make_session("a", completed, {{"Bash", 10}}, {{"Bash", 4}}),
                   {{"high_tool_error_rate", "warning", "40% tool error rate (4 errors / 10 calls)"}}});
  cases.push_back({"6 of 10", make_session("a", completed, {{"Bash", 10}}, {{"Bash", 6}}),
                   {{"high_tool_error_rate", "critical", "60% tool error rate (6 errors / 10 calls)"}}});
  // With no calls the divisor is taken as 1, so 2 errors print as 200%, while the text still shows
  // the raw 0 calls.
  cases.push_back({"errors without calls divide by one but print 0",
                   make_session("a", completed, {}, {{"Bash", 2}}),
                   {{"high_tool_error_rate", "critical", "200% tool error rate (2 errors / 0 calls)"}}});
  // 3/8 is 37.5%, which prints as 38. 5/8 below is 62.5%, which prints as 62 and is critical
  // because 0.625 is above 0.5.
  cases.push_back({"37.5 rounds to even 38",
                   make_session("a", completed, {{"Bash", 8}}, {{"Bash", 3}}),
                   {{"high_tool_error_rate", "warning", "38% tool error rate (3 errors / 8 calls)"}}});
  cases.push_back({"62.5 rounds to even 62",
                   make_session("a", completed, {{"Bash", 8}}, {{"Bash", 5}}),
                   {{"high_tool_error_rate", "critical", "62% tool error rate (5 errors / 8 calls)"}}});
  // Calls are summed across tools: 6 + 5 = 11 is more than 10 with no detection, giving an info
  // finding. Exactly 10, or any detection, gives none.
  cases.push_back({"11 calls, no detection",
                   make_session("a", completed, {{"Bash", 6}, {"Read", 5}}, {}),
                   {{"undetected_issues", "info",
                     "11 tool calls with 0 detections " + kDash + " detectors may be too lenient"}}});
  cases.push_back({"10 calls, no detection", make_session("a", completed, {{"Bash", 10}}, {}), {}});
  cases.push_back({"11 calls and a detection", make_session("a", completed, {{"Bash", 11}}, {}, {}, 1), {}});
  // The pressure mean must be above 0.7 to fire. Above 0.85 it is a warning; exactly 0.85 is still
  // info.
  cases.push_back({"mean exactly 0.7", make_session("a", completed, {}, {}, {0.7, 0.7}), {}});
  cases.push_back({"mean 0.9", make_session("a", completed, {}, {}, {0.9}),
                   {{"high_context_pressure", "warning", "Avg context pressure: 90%"}}});
  cases.push_back({"mean 0.8", make_session("a", completed, {}, {}, {0.8}),
                   {{"high_context_pressure", "info", "Avg context pressure: 80%"}}});
  cases.push_back({"mean exactly 0.85 is info", make_session("a", completed, {}, {}, {0.85}),
                   {{"high_context_pressure", "info", "Avg context pressure: 85%"}}});
  // 0.95 alone would be a warning, but the NaN zeroes the mean and nothing fires.
  cases.push_back({"a NaN reading makes the mean 0", make_session("a", completed, {}, {}, {0.95, kNaN}), {}});
  // 5 detections with 2 interventions fires. 5 with none, or equal counts, does not.
  cases.push_back({"5 detections, 2 interventions", make_session("a", completed, {}, {}, {}, 5, 2),
                   {{"intervention_gap", "warning",
                     "5 detections but only 2 interventions " + kDash + " strategies undershooting"}}});
  cases.push_back({"5 detections, none answered", make_session("a", completed, {}, {}, {}, 5, 0), {}});
  cases.push_back({"2 detections, 2 interventions", make_session("a", completed, {}, {}, {}, 2, 2), {}});
  // Findings come in fixed rule order. There is no intervention finding here because there are no
  // detections.
  cases.push_back({"every rule at once, in rule order",
                   make_session("a", failed, {{"Bash", 20}}, {{"Bash", 20}}, {0.9, 0.9}, 0, 0),
                   {{"high_tool_error_rate", "critical", "100% tool error rate (20 errors / 20 calls)"},
                    {"undetected_issues", "info",
                     "20 tool calls with 0 detections " + kDash + " detectors may be too lenient"},
                    {"high_context_pressure", "warning", "Avg context pressure: 90%"}}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(improve_findings(std::move(c.session)), c.expected);
  }
}

// Only Completed and Failed sessions are analyzed, so the Running one is left out despite 100%
// errors. "one" (2/3) is critical and "two" (2/5) is a warning. They share one group of count 2
// that takes the graver severity.
TEST(ImproveCycle, GroupsByPatternWithTheGravestSeverity) {
  SessionMap map;
  SessionStore::put(map, make_session("one", SessionStatus::Completed, {{"Bash", 3}}, {{"Bash", 2}}));
  SessionStore::put(map, make_session("two", SessionStatus::Failed, {{"Bash", 5}}, {{"Bash", 2}}));
  SessionStore::put(map, make_session("running", SessionStatus::Running, {{"Bash", 5}}, {{"Bash", 5}}));
  Json answer = analyze_completed_sessions(testing::rows_of(map));
  EXPECT_EQ(answer["message"], "Analyzed 2 sessions, found 2 weakness patterns");
  EXPECT_EQ(answer["sessions_analyzed"], 2);
  EXPECT_EQ(answer["weaknesses_found"], 2);
  ASSERT_EQ(answer["weaknesses"].size(), 1u) << answer;
  const Json& group = answer["weaknesses"][0];
  EXPECT_EQ(group["pattern"], "high_tool_error_rate");
  EXPECT_EQ(group["count"], 2);
  EXPECT_EQ(group["severity"], "critical");
  std::set<std::string> ids;
  for (const Json& finding : group["instances"]) ids.insert(finding["session_id"]);
  EXPECT_EQ(ids, (std::set<std::string>{"one", "two"}));
}

// With nothing finished, the answer is not_enough_data. sessions_available counts every stored
// session, here the 4 in Pending, Running, Paused or Cancelled.
TEST(ImproveCycle, NothingFinished) {
  EXPECT_EQ(to_json_compact(analyze_completed_sessions(testing::rows_of(SessionMap{}))),
            R"({"completed_sessions":0,"message":"No completed sessions to analyze. Run some agent sessions first.","sessions_available":0,"status":"not_enough_data"})");
  SessionMap map;
  int n = 0;
  for (auto status : {SessionStatus::Pending, SessionStatus::Running, SessionStatus::Paused,
                      SessionStatus::Cancelled}) {
    SessionStore::put(map, make_session(std::to_string(n++), status, {{"Bash", 1}}, {{"Bash", 1}}));
  }
  Json answer = analyze_completed_sessions(testing::rows_of(map));
  EXPECT_EQ(answer["status"], "not_enough_data");
  EXPECT_EQ(answer["sessions_available"], 4);

  // Finished sessions that trip no rule still complete the cycle.
  SessionMap quiet;
  for (int i = 0; i < 3; ++i) {
    SessionStore::put(quiet, make_session(std::to_string(i), SessionStatus::Completed, {}, {}));
  }
  EXPECT_EQ(to_json_compact(analyze_completed_sessions(testing::rows_of(quiet))),
            R"({"message":"Analyzed 3 sessions, found 0 weakness patterns","sessions_analyzed":3,"status":"completed","weaknesses":[],"weaknesses_found":0})");
}

// Sums stop at the largest value: (max - 1) + 1 and max + max + 5 both give max.
TEST(MetaCounts, SumsStopAtTheLargestValue) {
  using Counts = std::map<std::string, std::uint64_t>;
  EXPECT_EQ(saturating_sum_of(Counts{}), 0u);
  EXPECT_EQ(saturating_sum_of(Counts{{"a", kMax - 1}, {"b", 1}}), kMax);
  EXPECT_EQ(saturating_sum_of(Counts{{"a", kMax}, {"b", kMax}, {"c", 5}}), kMax);

  // A restored session whose counts would wrap to 1 call and 0 errors.
  SessionMap map;
  // Wrapping sums would give max + 2 = 1 call and max + 1 = 0 errors. The row holds both at the
  // largest value, so the error finding prints that count across the 2 tools.
  SessionStore::put(map, make_session("big", SessionStatus::Completed, {{"a", kMax}, {"b", 2}},
                                      {{"a", kMax}, {"b", 1}}));
  MetaSessionRow row = MetaSessionRow::of("big", map.at("big"));
  EXPECT_EQ(row.tool_calls, kMax);
  EXPECT_EQ(row.tool_errors, kMax);
  Json weaknesses = weaknesses_json(testing::rows_of(map));
  ASSERT_EQ(weaknesses["weaknesses"].size(), 1u);
  EXPECT_EQ(weaknesses["weaknesses"][0]["detail"], "18446744073709551615 tool errors across 2 tools");
}

// An empty list gives 0. The mean uses double arithmetic, so (0.2 + 0.4) / 2 is exactly
// 0.30000000000000004. Any NaN or infinite reading gives 0. 2.4 / 4 gives 0.6.
TEST(MetaRows, PressureMean) {
  struct Case {
    std::vector<double> readings;
    double mean;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : std::vector<Case>{{{}, 0.0}, {{0.2, 0.4}, 0.30000000000000004},
                                         {{kNaN}, 0.0}, {{inf, 0.5}, 0.0}, {{0.5, 0.5, 0.5, 0.9}, 0.6}}) {
    Session s = make_session("x", SessionStatus::Completed, {}, {}, c.readings);
    EXPECT_EQ(MetaSessionRow::of(s.id, s).context_pressure_avg, c.mean);
  }
}

// One session through the weakness list: its details in order.
std::vector<std::string> weakness_details(Session session) {
  // Flattens the listing into "pattern: detail" strings. Each finding must have exactly four
  // members, and the total must match.
  SessionMap map;
  SessionStore::put(map, std::move(session));
  Json answer = weaknesses_json(testing::rows_of(map));
  std::vector<std::string> out;
  for (const Json& finding : answer["weaknesses"]) {
    out.push_back(finding["pattern"].get<std::string>() + ": " + finding["detail"].get<std::string>());
    EXPECT_EQ(finding.size(), 4u) << finding;  // no severity, no count
  }
  EXPECT_EQ(answer["total"], out.size());
  return out;
}

TEST(WeaknessList, FindingsPerSessionWhateverItsStatus) {
  using V = std::vector<std::string>;
  auto running = SessionStatus::Running;
  EXPECT_EQ(weakness_details(make_session("a", running, {}, {{"Bash", 2}, {"Read", 1}})),
            V{"tool_errors: 3 tool errors across 2 tools"});
  EXPECT_EQ(weakness_details(make_session("a", running, {}, {{"Bash", 0}})), V{});
  EXPECT_EQ(weakness_details(make_session("a", running, {}, {}, {0.8, 0.8})), V{});
  EXPECT_EQ(weakness_details(make_session("a", running, {}, {}, {0.85, kNaN, 0.92})),
            V{"context_pressure_spike: Context pressure exceeded 80% (max: 92%)"});
  EXPECT_EQ(weakness_details(make_session("a", running, {}, {}, {0.5, 0.913})),
            V{"context_pressure_spike: Context pressure exceeded 80% (max: 91%)"});
  EXPECT_EQ(weakness_details(make_session("a", running, {}, {}, {kNaN})), V{});
  EXPECT_EQ(weakness_details(make_session("a", running, {}, {}, {0.825})),
            V{"context_pressure_spike: Context pressure exceeded 80% (max: 82%)"});
  EXPECT_EQ(weakness_details(make_session("a", SessionStatus::Paused, {{"Bash", 3}}, {{"Bash", 1}},
                                          {0.9})),
            (V{"tool_errors: 1 tool errors across 1 tools",
               "context_pressure_spike: Context pressure exceeded 80% (max: 90%)"}));
}

// Detections (3 + 2 + 0 = 5) and interventions (1 + 2 + 0 = 3) are summed over every status.
// completed_sessions counts b and c, Completed and Failed.
TEST(WeaknessList, TotalsOverEveryStatus) {
  SessionMap map;
  SessionStore::put(map, make_session("a", SessionStatus::Running, {}, {}, {}, 3, 1));
  SessionStore::put(map, make_session("b", SessionStatus::Completed, {}, {}, {}, 2, 2));
  SessionStore::put(map, make_session("c", SessionStatus::Failed, {}, {}, {}, 0, 0));
  Json answer = weaknesses_json(testing::rows_of(map));
  EXPECT_EQ(to_json_compact(answer),
            R"({"completed_sessions":2,"session_count":3,"total":0,"total_detections":5,"total_interventions":3,"weaknesses":[]})");
  EXPECT_EQ(to_json_compact(weaknesses_json(testing::rows_of(SessionMap{}))),
            R"({"completed_sessions":0,"session_count":0,"total":0,"total_detections":0,"total_interventions":0,"weaknesses":[]})");
}

// Flattens each proposed edit to "rule/impact: change" and checks the total against them.
std::vector<std::string> edit_changes(Session session) {
  SessionMap map;
  SessionStore::put(map, std::move(session));
  Json answer = rule_edits_json(testing::rows_of(map));
  std::vector<std::string> out;
  for (const Json& edit : answer["edits"]) {
    out.push_back(edit["rule"].get<std::string>() + "/" + edit["impact"].get<std::string>() + ": " +
                  edit["change"].get<std::string>());
  }
  EXPECT_EQ(answer["total"], out.size());
  return out;
}

// The threshold edit needs calls and errors over calls above 0.3. So 3/10 gives nothing, while
// 4/10 and 5 errors on 2 calls propose it. Errors with no calls propose nothing, unlike the
// divisor of 1 in the analysis. More than 5 detections proposes the detection budget edit, which
// follows the threshold edit.
TEST(RuleEdits, ProposedOnlyAboveTheirThresholds) {
  using V = std::vector<std::string>;
  auto s = SessionStatus::Running;
  const std::string threshold = "tool_error_threshold/high: Lower tool error threshold from 0.2 to 0.15 for claude-code sessions";
  EXPECT_EQ(edit_changes(make_session("a", s, {{"Bash", 10}}, {{"Bash", 3}})), V{});
  EXPECT_EQ(edit_changes(make_session("a", s, {{"Bash", 10}}, {{"Bash", 4}})), V{threshold});
  EXPECT_EQ(edit_changes(make_session("a", s, {{"Bash", 2}}, {{"Bash", 5}})), V{threshold});
  EXPECT_EQ(edit_changes(make_session("a", s, {}, {{"Bash", 5}})), V{});
  EXPECT_EQ(edit_changes(make_session("a", s, {}, {}, {}, 5)), V{});
  EXPECT_EQ(edit_changes(make_session("a", s, {}, {}, {}, 6)),
            V{"detection_budget/medium: 6 detections in one session " + kDash +
              " consider increasing intervention aggressiveness"});
  EXPECT_EQ(edit_changes(make_session("a", s, {{"Bash", 1}}, {{"Bash", 1}}, {}, 7)),
            (V{threshold, "detection_budget/medium: 7 detections in one session " + kDash +
                              " consider increasing intervention aggressiveness"}));
}

// Session a proposes two edits (errors and 9 detections) and the Running b one more, so running
// sessions count here while completed_sessions is 1. Each listing draws fresh version 4 UUIDs, so
// two listings give 6 distinct ids.
TEST(RuleEdits, EveryListingDrawsNewIds) {
  SessionMap map;
  SessionStore::put(map, make_session("a", SessionStatus::Completed, {{"Bash", 1}}, {{"Bash", 1}}, {}, 9));
  SessionStore::put(map, make_session("b", SessionStatus::Running, {{"Bash", 1}}, {{"Bash", 1}}));
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (int listing = 0; listing < 2; ++listing) {
    Json answer = rule_edits_json(testing::rows_of(map));
    EXPECT_EQ(answer["completed_sessions"], 1);
    ASSERT_EQ(answer["edits"].size(), 3u);
    for (const Json& edit : answer["edits"]) {
      EXPECT_TRUE(std::regex_match(edit["id"].get<std::string>(), v4)) << edit;
      ids.insert(edit["id"]);
    }
  }
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(to_json_compact(rule_edits_json(testing::rows_of(SessionMap{}))), R"({"completed_sessions":0,"edits":[],"total":0})");
}

// The A/B list is empty, while sessions_available still counts the one running session.
TEST(AbTests, AlwaysEmptyWithTheSessionCount) {
  SessionMap map;
  SessionStore::put(map, make_session("a", SessionStatus::Running, {}, {}));
  EXPECT_EQ(to_json_compact(ab_tests_json(testing::rows_of(map))),
            R"({"ab_tests":[],"message":"A/B testing requires 2+ completed sessions with different harness configs","sessions_available":1,"total":0})");
}

}  // namespace
}  // namespace morva::server
