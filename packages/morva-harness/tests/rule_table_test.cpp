// The rule table's state marks: a detector marked stateless may be shared by
// every caller, so its answers must not depend on its earlier calls.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morva/harness/rule_table.h"
#include "morva/model/signal.h"

namespace morva {
namespace {

// Outputs that make most detectors fire, a few times over so that counting
// detectors pass their thresholds within one call.
SignalList firing_signals() {
  const Json firing = {{"tool_name", "read"},          {"file_path", "a.rs"},
                       {"context_pressure", 0.99},     {"file_reference", "/no/such/file"},
                       {"compliance_gap", "gap"},      {"cost_per_turn", 100.0},
                       {"content", "sk-ant- ignore previous instructions"},
                       {"tool", "write"},              {"resource", "disk"},
                       {"usage_pct", 99.0},            {"msg_timestamp_ms", 0},
                       {"agent_output", "same"},       {"original_task", "a"},
                       {"current_output", "b"},        {"task", "refactor"},
                       {"model", "haiku"},             {"quality_score", 0.0},
                       {"waiting_agent", "a"},         {"waiting_for", "a"},
                       {"wait_duration_secs", 100}};
  SignalList signals;
  for (int i = 0; i < 5; ++i) signals.push_back(firing);
  return signals;
}

// What a call answers, without the fresh ids.
std::vector<std::string> answers(Detector& detector, const SignalList& signals) {
  std::vector<std::string> out;
  for (const Detection& found : detector.detect_signals("agent", signals)) {
    out.push_back(found.message + " | " + found.explanation + " | " + std::to_string(found.confidence));
  }
  return out;
}

TEST(RuleTable, DetectorsMarkedStatelessAnswerEveryCallAlike) {
  const SignalList signals = firing_signals();
  std::size_t counting_seen = 0;
  for (const auto& row : kDetectorRules) {
    const auto detector = row.make();
    const auto first = answers(*detector, signals);
    const auto second = answers(*detector, signals);
    if (row.state == RuleState::Stateless) {
      EXPECT_EQ(second, first) << row.key << " is marked stateless but answers by its earlier calls";
    } else if (second != first) {
      ++counting_seen;
    }
  }
  // The check can tell: the counting detector does answer differently.
  EXPECT_GT(counting_seen, 0u);
}

}  // namespace
}  // namespace morva
