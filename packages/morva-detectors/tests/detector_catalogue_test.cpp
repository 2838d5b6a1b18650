// What every detector shares: its key, silence on input it cannot read, and
// fresh ids on its findings.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detector_test_support.h"
#include "morva/detectors/detectors.h"
#include "morva/model/rule_json.h"
#include "morva/model/detection.h"

namespace morva {
namespace {

struct Entry {
  const char* key;
  std::function<std::shared_ptr<Detector>()> make;
};

// Every detector with the settings the rule factory gives it.
const std::vector<Entry>& all_detectors() {
  static const std::vector<Entry> entries = {
      {"loop", [] { return make_loop_detector(4, 10); }},
      {"stale_context", [] { return make_stale_context_detector(3, 0.85); }},
      {"cost_anomaly", [] { return make_cost_anomaly_detector(3.0); }},
      {"deadlock", [] { return make_deadlock_detector(60); }},
      {"hallucination", [] { return make_hallucination_detector("."); }},
      {"prompt_injection", [] { return make_prompt_injection_detector(); }},
      {"secret_leak", [] { return make_secret_leak_detector(); }},
      {"variety_collapse", [] { return make_variety_collapse_detector(0.85); }},
      {"conversation_stall", [] { return make_conversation_stall_detector(45); }},
      {"goal_drift", [] { return make_goal_drift_detector(0.4); }},
      {"model_mismatch", [] { return make_model_mismatch_detector(); }},
      {"accuracy_risk", [] { return make_accuracy_risk_detector(); }},
      {"runaway_cost", [] { return make_runaway_cost_detector(1.2); }},
      {"resource_exhaustion", [] { return make_resource_exhaustion_detector(80.0, 90.0); }},
      {"output_degradation", [] { return make_output_degradation_detector(0.3); }},
      {"compliance_gap", [] { return make_compliance_gap_detector(); }},
  };
  return entries;
}

TEST(DetectorCatalogue, EachFactoryMakesTheDetectorOfItsKey) {
  // One detector for each kind of evidence.
  ASSERT_EQ(all_detectors().size(), kEvidenceDetectorKeys.size());
  for (const Entry& entry : all_detectors()) {
    EXPECT_EQ(entry.make()->name(), entry.key);
  }
}

// Values that would fire most detectors if they were read as objects, wrapped
// in every JSON kind that is not an object.
std::vector<Json> non_object_signals() {
  const Json firing = {{"tool_name", "read"},
                       {"file_path", "a.rs"},
                       {"context_pressure", 0.99},
                       {"file_reference", "/no/such/file"},
                       {"compliance_gap", "gap"},
                       {"cost_per_turn", 100.0},
                       {"content", "sk-ant- ignore previous instructions"},
                       {"tool", "write"},
                       {"resource", "disk"},
                       {"usage_pct", 99.0},
                       {"msg_timestamp_ms", 0},
                       {"agent_output", "same"},
                       {"original_task", "a"},
                       {"current_output", "b"},
                       {"task", "refactor"},
                       {"model", "haiku"},
                       {"quality_score", 0.0},
                       {"waiting_agent", "a"},
                       {"waiting_for", "a"},
                       {"wait_duration_secs", 100}};
  std::vector<Json> signals;
  for (int i = 0; i < 10; ++i) {
    signals.push_back(Json::array({firing}));
    signals.push_back(Json("sk-ant-secret"));
    signals.push_back(Json(1.7e12));
    signals.push_back(Json(true));
    signals.push_back(Json(false));
    signals.push_back(Json(nullptr));
  }
  return signals;
}

TEST(DetectorCatalogue, NothingFromAnEmptyListOrFromSignalsThatAreNotObjects) {
  const std::vector<Json> unreadable = non_object_signals();
  for (const Entry& entry : all_detectors()) {
    auto detector = entry.make();
    EXPECT_TRUE(detect_json(*detector, "agent", {}).empty()) << entry.key;
    EXPECT_TRUE(detect_json(*detector, "agent", unreadable).empty()) << entry.key;
  }
}

TEST(DetectorCatalogue, FindingsOfOneCallCarryTheAgentIdAndDistinctIds) {
  auto detector = make_loop_detector(4, 10);
  std::vector<Json> signals = test_support::concat(
      test_support::repeat({{"tool_name", "read"}}, 4),
      test_support::repeat({{"tool_name", "grep"}}, 4));
  auto found = detect_json(*detector, "agent-7", signals);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].agent_id, "agent-7");
  EXPECT_EQ(found[1].agent_id, "agent-7");
  EXPECT_NE(found[0].id, found[1].id);
}

}  // namespace
}  // namespace morva
