// The five fixed session rules over sessions built in code: loops, stale
// context, error share, token use per event and credentials in tool output.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ingest/session_rules.h"
#include "morva/model/json.h"

namespace morva::server {
namespace {

namespace ev = morva::events;

const std::string kLoopTail =
    " \u2014 agent may be stuck retrying the same action.";
const std::string kLoopAdvice =
    " Check if the tool result is being ignored or the agent is falling into a repetitive pattern.";

std::string loop_text(const std::string& tool, int count, int first, int last, bool ended) {
  return "Loop detected: '" + tool + "' called " + std::to_string(count) +
         " times consecutively (events #" + std::to_string(first) + "-#" + std::to_string(last) +
         ")" + kLoopTail + (ended ? kLoopAdvice : "");
}

std::string leak_text(const std::string& label) {
  return "Potential " + label +
         " detected in tool output. Immediate action required: rotate the exposed credential and "
         "remove it from output.";
}

// A session with verbs that append events the way ingest stores them.
class Rules {
 public:
  Rules() : session_(Session::create("s", "task", "claude-code", "claude-code")) {}

  Rules& start(const std::string& tool, Json args = Json::object()) {
    session_.events.push_back(ev::ToolCallStart{"a", tool, std::move(args), Timestamp::now()});
    return *this;
  }
  Rules& end(const std::string& tool, std::string content = "ok") {
    ToolResult result;
    result.content = std::move(content);
    session_.events.push_back(ev::ToolCallEnd{"a", tool, std::move(result), Timestamp::now()});
    return *this;
  }
  Rules& call(const std::string& tool, int times = 1) {
    for (int i = 0; i < times; ++i) start(tool).end(tool);
    return *this;
  }
  Rules& delta(const std::string& text = "thinking out loud") {
    session_.events.push_back(ev::OutputDelta{"a", text, Timestamp::now()});
    return *this;
  }
  Rules& other(AgentEvent event) {
    session_.events.push_back(std::move(event));
    return *this;
  }
  Session& session() { return session_; }

  RuleFindings run() const { return analyze_session_rules(session_); }
  std::vector<std::string> descriptions() const {
    std::vector<std::string> texts;
    for (const Json& d : run().detections) texts.push_back(d["description"].get<std::string>());
    return texts;
  }

 private:
  Session session_;
};

TEST(SessionRules, LoopRunsOfFourOrMoreGiveOneFindingEach) {
  struct Case {
    const char* name;
    std::function<void(Rules&)> build;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"two calls then another tool: long text",
       [](Rules& r) { r.call("Bash", 2).start("Read"); }, {loop_text("Bash", 4, 1, 4, true)}},
      {"two calls at the end: short text",
       [](Rules& r) { r.start("Read").call("Bash", 2); }, {loop_text("Bash", 4, 2, 5, false)}},
      {"three events are no loop", [](Rules& r) { r.call("Bash").start("Bash"); }, {}},
      {"five events", [](Rules& r) { r.call("Bash", 2).start("Bash").delta(); },
       {loop_text("Bash", 5, 1, 5, true)}},
      {"an event without a tool splits the run",
       [](Rules& r) { r.call("Bash").delta().call("Bash"); }, {}},
      {"a cached call has no tool name either",
       [](Rules& r) { r.call("Bash").other(ev::ToolCallCached{"a", "Bash", Timestamp::now()}).call("Bash"); },
       {}},
      {"two qualifying runs of one tool",
       [](Rules& r) { r.call("Bash", 2).delta().call("Bash", 3); },
       {loop_text("Bash", 4, 1, 4, true), loop_text("Bash", 6, 6, 11, false)}},
      {"tool names are compared exactly", [](Rules& r) { r.call("Bash").call("bash"); }, {}},
      {"an empty tool name is no tool", [](Rules& r) { r.call("", 3); }, {}},
      {"a looped tool stays silent, another is reported",
       [](Rules& r) {
         r.session().looped_tools.insert("Bash");
         r.call("Bash", 5).call("Grep", 2);
       },
       {loop_text("Grep", 4, 11, 14, false)}},
  };
  for (const Case& c : cases) {
    Rules rules;
    c.build(rules);
    EXPECT_EQ(rules.descriptions(), c.expected) << c.name;
  }

  Rules rules;
  rules.call("Bash", 2);
  RuleFindings found = rules.run();
  ASSERT_EQ(found.detections.size(), 1u);
  EXPECT_EQ(to_json_compact(found.detections[0]),
            R"({"category":"loop","confidence":0.85,"description":")" +
                loop_text("Bash", 4, 1, 4, false) + R"(","severity":"Warning"})");
  EXPECT_TRUE(found.strategies.empty());
  ASSERT_EQ(found.interventions.size(), 1u);
  EXPECT_EQ(found.interventions[0], (Json{{"action", loop_text("Bash", 4, 1, 4, false)},
                                          {"strategy", "nudge"}}));
}

TEST(SessionRules, StaleContextOnTheLastPressureAboveTheBound) {
  struct Case {
    std::vector<double> history;
    const char* severity;  // nullptr: no finding
    const char* percent;
  };
  const std::vector<Case> cases = {
      {{}, nullptr, nullptr},
      {{0.85}, nullptr, nullptr},
      {{0.99, 0.5}, nullptr, nullptr},
      {{std::numeric_limits<double>::quiet_NaN()}, nullptr, nullptr},
      {{0.9}, "Warning", "90"},
      {{0.2, 0.95}, "Warning", "95"},
      {{0.96}, "Critical", "96"},
      {{1.5}, "Critical", "150"},
  };
  for (const Case& c : cases) {
    Rules rules;
    rules.session().context_pressure_history = c.history;
    RuleFindings found = rules.run();
    const std::string label = c.history.empty() ? "empty" : std::to_string(c.history.back());
    if (!c.severity) {
      EXPECT_TRUE(found.detections.empty() && found.strategies.empty()) << label;
      continue;
    }
    const std::string description = std::string("Context pressure at ") + c.percent +
                                    "% \u2014 agent may be losing track of earlier context. "
                                    "Consider compacting or starting fresh.";
    ASSERT_EQ(found.detections.size(), 1u) << label;
    EXPECT_EQ(found.detections[0],
              (Json{{"category", "stale_context"}, {"confidence", c.history.back()},
                    {"description", description}, {"severity", c.severity}}))
        << label;
    EXPECT_EQ(found.strategies, std::vector<Json>{(Json{
                                    {"detection", "stale_context"},
                                    {"intervention", std::string("Compact: reduce context from ") +
                                                         c.percent + "% to target 60%"},
                                    {"strategy", "compact"}})})
        << label;
    EXPECT_EQ(found.interventions,
              std::vector<Json>{(Json{{"action", description}, {"strategy", "compact"}})})
        << label;
  }

  Rules recorded;
  recorded.session().context_pressure_history = {0.99};
  recorded.session().detection_categories.insert("stale_context");
  EXPECT_TRUE(recorded.run().detections.empty());
}

TEST(SessionRules, ErrorShareAboveOneFifth) {
  struct Case {
    std::map<std::string, std::uint64_t> counts, errors;
    std::string description;  // empty: no finding
    double share;
  };
  const std::vector<Case> cases = {
      {{{"Bash", 6}, {"Read", 4}}, {{"Bash", 2}}, "", 0},
      {{{"Bash", 6}, {"Read", 4}}, {{"Bash", 2}, {"Read", 1}},
       "High tool error rate: 3/10 calls failed (30%). Review tool definitions and permissions.", 0.3},
      {{{"Bash", 3}}, {{"Bash", 3}},
       "High tool error rate: 3/3 calls failed (100%). Review tool definitions and permissions.", 1.0},
      {{}, {{"Bash", 3}}, "", 0},
      {{{"Bash", 3}}, {}, "", 0},
  };
  for (const Case& c : cases) {
    Rules rules;
    rules.session().tool_counts = c.counts;
    rules.session().tool_errors = c.errors;
    RuleFindings found = rules.run();
    if (c.description.empty()) {
      EXPECT_TRUE(found.detections.empty()) << to_json_compact(Json(c.errors));
      continue;
    }
    ASSERT_EQ(found.detections.size(), 1u) << c.description;
    EXPECT_EQ(found.detections[0], (Json{{"category", "accuracy_risk"}, {"confidence", c.share},
                                         {"description", c.description}, {"severity", "Error"}}));
    EXPECT_EQ(found.interventions[0]["strategy"], "nudge");
  }

  Rules recorded;
  recorded.session().tool_counts = {{"Bash", 1}};
  recorded.session().tool_errors = {{"Bash", 1}};
  recorded.session().detection_categories.insert("accuracy_risk");
  EXPECT_TRUE(recorded.run().detections.empty());
}

TEST(SessionRules, TokenUsePerEventFromSixEventsOn) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t events, input, output;
    const char* average;  // nullptr: no finding
  };
  const std::vector<Case> cases = {
      {5, 40'000, 10'000, nullptr},        // 10,000 a event, but too few events
      {6, 25'000, 5'006, "5001"},          // 5001 a event
      {6, 25'000, 5'000, nullptr},         // exactly 5000
      {0, 1'000'000, 0, nullptr},
      // Totals near 2^64 add up in doubles: no wrap into a small average.
      {6, kMax, kMax, "6148914691236516864"},
      {7, kMax, 1, "2635249153387078656"},
  };
  for (const Case& c : cases) {
    Rules rules;
    rules.session().event_count = c.events;
    rules.session().total_input_tokens = c.input;
    rules.session().total_output_tokens = c.output;
    RuleFindings found = rules.run();
    const std::string label = std::to_string(c.events) + " events, " + std::to_string(c.input) +
                              "+" + std::to_string(c.output);
    if (!c.average) {
      EXPECT_TRUE(found.detections.empty()) << label;
      continue;
    }
    ASSERT_EQ(found.detections.size(), 1u) << label;
    EXPECT_EQ(found.detections[0],
              (Json{{"category", "cost_anomaly"},
                    {"confidence", 0.7},
                    {"description", std::string("High token usage: ") + c.average +
                                        " tokens/event average. Consider optimizing prompts or "
                                        "enabling caching."},
                    {"severity", "Warning"}}))
        << label;
    EXPECT_EQ(found.interventions[0]["strategy"], "nudge");
  }

  Rules recorded;
  recorded.session().event_count = 6;
  recorded.session().total_input_tokens = 1'000'000;
  recorded.session().detection_categories.insert("cost_anomaly");
  EXPECT_TRUE(recorded.run().detections.empty());
}

TEST(SessionRules, InterventionsFollowTheFirstFourRulesInDetectionOrder) {
  Rules rules;
  rules.call("Bash", 2).end("Bash", "PASSWORD=x");
  rules.session().context_pressure_history = {0.9};
  rules.session().tool_counts = {{"Bash", 2}};
  rules.session().tool_errors = {{"Bash", 1}};
  rules.session().event_count = 6;
  rules.session().total_output_tokens = 60'000;
  RuleFindings found = rules.run();

  std::vector<std::string> categories, strategies;
  for (const Json& d : found.detections) categories.push_back(d["category"]);
  for (const Json& i : found.interventions) strategies.push_back(i["strategy"]);
  EXPECT_EQ(categories, (std::vector<std::string>{"loop", "stale_context", "accuracy_risk",
                                                  "cost_anomaly", "secret_leak"}));
  // No intervention and no strategy item for the credential finding.
  EXPECT_EQ(strategies, (std::vector<std::string>{"nudge", "compact", "nudge", "nudge"}));
  for (std::size_t i = 0; i < found.interventions.size(); ++i) {
    EXPECT_EQ(found.interventions[i]["action"], found.detections[i]["description"]);
  }
  ASSERT_EQ(found.strategies.size(), 1u);
  EXPECT_EQ(found.strategies[0]["strategy"], "compact");
}

TEST(SessionRules, EachCredentialRowMatchesInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"key: SK-live123", "OpenAI API key"},
      {"export API_KEY=abc", "API key assignment"},
      {"api_key: abc", "API key in config"},
      {"Authorization: Bearer abc", "Bearer token in header"},
      {"PASSWORD=hunter2", "Password assignment"},
      {"Password: hunter2", "Password in config"},
      {"passwd=hunter2", "Password in config"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE", "Private key"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl", "SSH private key"},
      {"token GHP_abc", "GitHub PAT"},
      {"xoxb-123", "Slack bot token"},
      {"XOXP-123", "Slack user token"},
      {"id AKIAIOSFODNN7", "AWS access key"},
      {"SECRET_KEY=abc", "Secret key assignment"},
      {"secret_key: abc", "Secret key in config"},
      {"access_token=abc", "Access token in output"},
      // Non-ASCII output is lower-cased by the Unicode rules: U+212A KELVIN
      // SIGN becomes k, so this is an access key id.
      {"caf\u00e9 A\u212AIA00", "AWS access key"},
      {"\u0130 PASSWORD=\u00fc", "Password assignment"},
  };
  for (const auto& [content, label] : rows) {
    Rules rules;
    rules.end("Bash", content);
    RuleFindings found = rules.run();
    ASSERT_EQ(found.detections.size(), 1u) << content;
    EXPECT_EQ(found.detections[0], (Json{{"category", "secret_leak"}, {"confidence", 0.95},
                                         {"description", leak_text(label)},
                                         {"severity", "Critical"}}))
        << content;
    EXPECT_TRUE(found.interventions.empty() && found.strategies.empty()) << content;
  }

  Rules clean;
  clean.end("Bash", "nothing secret here: skip the password").start("Bash", Json{{"command", "PASSWORD=x"}});
  clean.other(ev::OutputDelta{"a", "api_key=abc", Timestamp::now()});
  EXPECT_TRUE(clean.run().detections.empty());
}

TEST(SessionRules, CredentialScanOrderRecordAndWindow) {
  // Rows in order: the API key row wins, then the password once the first is on record.
  Rules both;
  both.end("Bash", "export API_KEY=abc\npassword=x");
  EXPECT_EQ(both.descriptions(), std::vector<std::string>{leak_text("API key assignment")});
  both.session().detections.push_back(both.run().detections[0]);
  EXPECT_EQ(both.descriptions(), std::vector<std::string>{leak_text("Password assignment")});
  both.session().detections.push_back(both.run().detections[0]);
  EXPECT_TRUE(both.descriptions().empty());

  // Three outputs with one credential: three equal findings, newest first; none
  // while one of them is on record. Only a "secret_leak" entry counts.
  Rules three;
  three.end("Bash", "password=1").delta().end("Bash", "password=2").end("Bash", "password=3");
  RuleFindings found = three.run();
  EXPECT_EQ(found.detections.size(), 3u);
  Json lookalike = found.detections[0];
  lookalike["category"] = "loop";
  three.session().detections.push_back(lookalike);
  EXPECT_EQ(three.run().detections.size(), 3u);
  three.session().detections.push_back(found.detections[0]);
  EXPECT_TRUE(three.run().detections.empty());

  // The two "Password in config" rows share one description: a recorded
  // "password:" finding also hides "passwd=".
  Rules shared;
  shared.end("Bash", "passwd=x");
  shared.session().detections.push_back(Json{{"category", "secret_leak"},
                                             {"description", leak_text("Password in config")}});
  EXPECT_TRUE(shared.descriptions().empty());

  // The 21st event from the end is never scanned.
  Rules window;
  window.end("Bash", "password=x");
  for (int i = 0; i < 19; ++i) window.delta();
  EXPECT_EQ(window.descriptions().size(), 1u);
  window.delta();
  EXPECT_TRUE(window.descriptions().empty());
}

}  // namespace
}  // namespace morva::server
