// Detectors of drift, resources and collaboration: goal_drift,
// resource_exhaustion, conversation_stall, accuracy_risk, model_mismatch,
// variety_collapse, deadlock.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detector_test_support.h"
#include "morva/detectors/detectors.h"
#include "morva/model/rule_json.h"

namespace morva {
namespace {

using test_support::concat;
using test_support::lines;
using test_support::repeat;
using test_support::sorted_lines;
using test_support::Case;
using test_support::expect_cases;
using test_support::Lines;

// ---------------------------------------------------------------------------
// goal_drift

TEST(GoalDriftDetector, ComparesTheFirstFiftyBytesOfTaskAndOutput) {
  const Lines drifted = {"Agent drifted from goal (similarity: 30%) [Warning 0.7000]"};
  auto pair = [](std::string task, std::string output) {
    return std::vector<Json>{Json{{"original_task", task}, {"current_output", output}}};
  };
  const std::string fifty(50, 'x');
  const std::string a49(49, 'a');
  auto detector = make_goal_drift_detector(0.4);
  expect_cases(
      *detector,
      {
          {"same text", pair("Implement the parser", "Implement the parser"), {}},
          {"same first 50 bytes", pair(fifty + "one", fifty + "two"), {}},
          {"prefixes differ in length",
           pair("Implement the parser", "Implement the parser, step 2"),
           drifted},
          {"empty output", pair("Implement the parser", ""), drifted},
          {"empty task and output", pair("", ""), drifted},
          // Bytes 50 and 51 form one character: both texts are cut after 49.
          {"cut inside a character", pair(a49 + "\u00e9", a49 + "\u00e8"), {}},
          {"task only in the first, output only in the last",
           {Json{{"original_task", "Write docs"}}, Json{{"x", 1}},
            Json{{"current_output", "Play"}}},
           drifted},
          {"task missing from the first signal",
           {Json{{"x", 1}}, Json{{"original_task", "a"}, {"current_output", "b"}}}, {}},
          {"output missing from the last signal",
           {Json{{"original_task", "a"}, {"current_output", "b"}}, Json{{"x", 1}}}, {}},
          {"output not a text", {Json{{"original_task", "a"}, {"current_output", 1}}}, {}},
      });
  auto found = detect_json(*detector, "a", pair("task", "other"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "Task similarity dropped to 30%");
  EXPECT_EQ(found[0].suggested_strategies, (Lines{"nudge", "interject"}));
  EXPECT_EQ(std::get<evidence::GoalDrift>(found[0].evidence).similarity, 0.3);
}

// ---------------------------------------------------------------------------
// resource_exhaustion

TEST(ResourceExhaustionDetector, DiskHasItsOwnLimit) {
  auto usage = [](Json resource, Json pct) {
    return Json{{"resource", std::move(resource)}, {"usage_pct", std::move(pct)}};
  };
  auto detector = make_resource_exhaustion_detector(80.0, 90.0);
  expect_cases(*detector,
               {
                   {"disk above 80", {usage("disk", 85)}, {"disk usage at 85% [Warning 1.0000]"}},
                   {"disk at 80", {usage("disk", 80.0)}, {}},
                   {"other at 85", {usage("context_window", 85)}, {}},
                   {"other above 95", {usage("context_window", 96)},
                    {"context_window usage at 96% [Error 1.0000]"}},
                   {"at 95", {usage("memory", 95.0)}, {"memory usage at 95% [Warning 1.0000]"}},
                   {"Disk is not disk", {usage("Disk", 85)}, {}},
                   {"no resource", {Json{{"usage_pct", 99}}}, {}},
                   {"usage as text", {usage("disk", "99")}, {}},
                   {"one per signal, in order",
                    {usage("network", 91.4), usage("disk", 10), usage("disk", 99.6)},
                    {"network usage at 91% [Warning 1.0000]", "disk usage at 100% [Error 1.0000]"}},
               });
  auto found = detect_json(*detector, "a", {usage("disk", 85.5)});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "disk: 86%");
  EXPECT_EQ(found[0].suggested_strategies, (Lines{"compact", "pause"}));
  const auto& evidence = std::get<evidence::ResourceExhaustion>(found[0].evidence);
  EXPECT_EQ(evidence.resource, "disk");
  EXPECT_EQ(evidence.usage_pct, 85.5);
}

// ---------------------------------------------------------------------------
// conversation_stall

class ConversationStallTest : public ::testing::Test {
 protected:
  // Milliseconds of a message `secs` seconds before the (whole) current second.
  static Json ago(std::int64_t secs) {
    return Json{{"msg_timestamp_ms", kNowSecs * 1000 - secs * 1000}};
  }

  Lines detect(const std::vector<Json>& signals) { return lines(detect_json(*detector_, "a", signals)); }

  static constexpr std::int64_t kNowSecs = 1'700'000'000;
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(kNowSecs)) +
      std::chrono::milliseconds(900);
  std::shared_ptr<Detector> detector_ =
      make_conversation_stall_detector(45, [this] { return now_; });
};

TEST_F(ConversationStallTest, IdleTimeOfTheLastListedMessage) {
  struct {
    const char* name;
    std::vector<Json> signals;
    Lines expected;
  } cases[] = {
      {"50 s", {ago(50)}, {"Conversation stalled for 50s [Warning 1.0000]"}},
      {"45 s", {ago(45)}, {"Conversation stalled for 45s [Warning 1.0000]"}},
      {"90 s", {ago(90)}, {"Conversation stalled for 90s [Warning 1.0000]"}},
      {"100 s", {ago(100)}, {"Conversation stalled for 100s [Error 1.0000]"}},
      {"10 s", {ago(10)}, {}},
      {"future", {ago(-600)}, {}},
      {"last listed, not latest", {ago(200), ago(10)}, {}},
      {"last listed even if older", {ago(10), ago(200)},
       {"Conversation stalled for 200s [Error 1.0000]"}},
      {"real", {Json{{"msg_timestamp_ms", 1.7e12}}}, {}},
      {"negative", {Json{{"msg_timestamp_ms", -5}}}, {}},
      {"a real after a valid time is skipped", {ago(60), Json{{"msg_timestamp_ms", 1.7e12}}},
       {"Conversation stalled for 60s [Warning 1.0000]"}},
      // 44.5 s before the whole second: idle 44 s, since the clock's 0.9 s is dropped.
      {"fraction of the clock dropped", {Json{{"msg_timestamp_ms", kNowSecs * 1000 - 44'500}}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detect(c.signals), c.expected) << c.name;
}

TEST_F(ConversationStallTest, ClockBeforeTheEpochMeansNoIdleTime) {
  now_ = std::chrono::system_clock::time_point(std::chrono::seconds(-100));
  EXPECT_EQ(detect({Json{{"msg_timestamp_ms", 0}}}), Lines{});
  EXPECT_EQ(lines(detect_json(*make_conversation_stall_detector(0, [this] { return now_; }), "a",
                              {Json{{"msg_timestamp_ms", 0}}})),
            Lines{"Conversation stalled for 0s [Warning 1.0000]"});
}

TEST_F(ConversationStallTest, FillsExplanationSuggestionsAndEvidence) {
  auto found = detect_json(*detector_, "a", {ago(30)});
  EXPECT_TRUE(found.empty());
  found = detect_json(*make_conversation_stall_detector(60, [this] { return now_; }), "a", {ago(75)});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "No messages for 75s");
  EXPECT_EQ(found[0].suggested_strategies, (Lines{"nudge", "change_speaker"}));
  EXPECT_EQ(std::get<evidence::ConversationStall>(found[0].evidence).idle_secs, 75u);
  EXPECT_DOUBLE_EQ(found[0].confidence, 1.0);
}

// ---------------------------------------------------------------------------
// accuracy_risk

TEST(AccuracyRiskDetector, WritesWithoutAnyMentionOfTests) {
  const Json write = {{"tool", "write"}};
  const Lines risk = {"Code generated but no tests executed [Warning 0.8000]"};
  auto detector = make_accuracy_risk_detector();
  expect_cases(*detector,
               {
                   {"write alone", {write}, risk},
                   {"tests after", {write, Json{{"content", "ran pytest"}}}, {}},
                   {"tests before", {Json{{"content", "ran pytest"}}, write}, {}},
                   {"any test word", {write, Json{{"content", "attestation"}}}, {}},
                   {"tests are case-sensitive", {write, Json{{"content", "Test suite"}}}, risk},
                   {"Write is not write", {Json{{"tool", "Write"}}}, {}},
                   {"no write", {Json{{"tool", "read"}}}, {}},
                   {"content not a text", {write, Json{{"content", 1}}}, risk},
                   {"one finding for many writes", repeat(write, 3), risk},
               });
  auto found = detect_json(*detector, "a", {write});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "WriteFile without subsequent test execution");
  EXPECT_EQ(found[0].suggested_strategies, Lines{"nudge"});
  EXPECT_EQ(std::get<evidence::AccuracyRisk>(found[0].evidence).missing_checks,
            Lines{"no_tests"});
}

// ---------------------------------------------------------------------------
// model_mismatch

TEST(ModelMismatchDetector, ComplexTaskOnACheapModel) {
  auto assign = [](std::string task, std::string model) {
    return Json{{"task", task}, {"model", model}};
  };
  auto detector = make_model_mismatch_detector();
  expect_cases(
      *detector,
      {
          {"refactor on haiku", {assign("Refactor the auth module", "small-haiku")},
           {"Complex task 'Refactor the auth module' assigned to cheap model small-haiku "
            "[Warning 0.8500]"}},
          {"task lower-cased", {assign("MIGRATE THE DB", "gpt-4o-mini")},
           {"Complex task 'MIGRATE THE DB' assigned to cheap model gpt-4o-mini [Warning 0.8500]"}},
          {"model is case-sensitive", {assign("Refactor the auth module", "Small-Haiku")}, {}},
          {"simple task", {assign("Fix a typo", "haiku")}, {}},
          {"expensive model", {assign("Design the API", "opus")}, {}},
          {"first match only",
           {assign("Optimize the loop", "flash"), assign("Implement search", "haiku")},
           {"Complex task 'Optimize the loop' assigned to cheap model flash [Warning 0.8500]"}},
          {"later signal matches",
           {assign("Design the API", "opus"), Json{{"task", "Refactor"}},
            assign("security review", "mini")},
           {"Complex task 'security review' assigned to cheap model mini [Warning 0.8500]"}},
      });
  auto found = detect_json(*detector, "a", {assign("architecture", "haiku")});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "Task complexity mismatch: architecture on haiku");
  EXPECT_EQ(found[0].suggested_strategies, Lines{"escalate"});
  const auto& mismatch = std::get<evidence::ModelMismatch>(found[0].evidence);
  EXPECT_EQ(mismatch.complexity, "complex");
  EXPECT_EQ(mismatch.model, "haiku");
  EXPECT_EQ(mismatch.recommended_model, "claude-sonnet-4-6");
}

// ---------------------------------------------------------------------------
// variety_collapse

TEST(VarietyCollapseDetector, ShareOfPairsWithEqualPrefixes) {
  auto outputs = [](std::vector<std::string> texts) {
    std::vector<Json> signals;
    for (auto& text : texts) signals.push_back(Json{{"agent_output", text}});
    return signals;
  };
  const std::string long_a = std::string(200, 'z') + "a";
  const std::string long_b = std::string(200, 'z') + "b";
  std::vector<std::string> nineteen_same(19, "plan");
  nineteen_same.push_back("other");
  auto detector = make_variety_collapse_detector(0.85);
  expect_cases(*detector,
               {
                   {"three identical", outputs({"same", "same", "same"}),
                    {"3 agents near-identical (100%) [Warning 1.0000]"}},
                   {"three empty", outputs({"", "", ""}), {}},
                   {"two identical", outputs({"same", "same"}), {}},
                   {"same first 200 bytes", outputs({long_a, long_b, long_a}),
                    {"3 agents near-identical (100%) [Warning 1.0000]"}},
                   {"one differs", outputs({"same", "same", "other"}), {}},
                   {"empty outputs count as agents", outputs({"same", "same", "same", ""}), {}},
                   {"nineteen of twenty", outputs(nineteen_same),
                    {"20 agents near-identical (90%) [Warning 0.9000]"}},
                   {"texts only",
                    concat(outputs({"same", "same"}), {Json{{"agent_output", 1}}}), {}},
               });
  auto found = detect_json(*detector, "a", outputs(nineteen_same));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "171/190 pairs similar");
  EXPECT_EQ(found[0].suggested_strategies, Lines{"diversify"});
  const auto& collapse = std::get<evidence::VarietyCollapse>(found[0].evidence);
  EXPECT_DOUBLE_EQ(collapse.ratio, 0.9);
  EXPECT_EQ(collapse.agent_count, 20u);
}

// ---------------------------------------------------------------------------
// deadlock

TEST(DeadlockDetector, MutualWaitsBetweenTwoAgents) {
  auto wait = [](std::string agent, std::string on, Json secs) {
    return Json{{"waiting_agent", agent}, {"waiting_for", on}, {"wait_duration_secs", secs}};
  };
  auto detector = make_deadlock_detector(60);
  expect_cases(
      *detector,
      {
          {"both sides", {wait("a", "b", 61), wait("b", "a", 61)},
           {"Deadlock: a\u2194b (61s) [Error 1.0000]", "Deadlock: b\u2194a (61s) [Error 1.0000]"}},
          {"one side long enough", {wait("a", "b", 61), wait("b", "a", 10)},
           {"Deadlock: a\u2194b (61s) [Error 1.0000]"}},
          {"neither long enough", {wait("a", "b", 59), wait("b", "a", 10)}, {}},
          {"a real wait", {wait("a", "b", 61.0), wait("b", "a", 61.0)}, {}},
          {"a negative wait", {wait("a", "b", 61), wait("b", "a", -1)},
           {}},
          {"later signal replaces", {wait("a", "b", 61), wait("b", "a", 61), wait("a", "c", 61)},
           {}},
          {"chain of three", {wait("a", "b", 61), wait("b", "c", 61), wait("c", "a", 61)}, {}},
          {"waits for itself", {wait("a", "a", 60)}, {"Deadlock: a\u2194a (60s) [Error 1.0000]"}},
      },
      /*any_order=*/true);
  auto found = detect_json(*detector, "x", {wait("a", "b", 61), wait("b", "a", 5)});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "Circular wait 61s");
  EXPECT_EQ(found[0].suggested_strategies, Lines{"reroute"});
  const auto& deadlock = std::get<evidence::Deadlock>(found[0].evidence);
  EXPECT_EQ(deadlock.agents, (Lines{"a", "b"}));
  EXPECT_EQ(deadlock.wait_secs, 61u);
}

}  // namespace
}  // namespace morva
