// The finding entries and the pipeline summary: exact texts, since clients
// and the session views read them back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ingest/entries.h"

namespace morva::server {
namespace {

Detection finding(Evidence evidence, Severity severity, double confidence) {
  Detection d;
  d.message = "m";
  d.evidence = std::move(evidence);
  d.severity = severity;
  d.confidence = confidence;
  return d;
}

TEST(IngestEntries, DetectionEntriesCarryCategoryDebugSeverityAndFiniteConfidence) {
  struct Case {
    Detection detection;
    const char* text;
  } const cases[] = {
      {finding(evidence::Loop{"Bash", 4}, Severity::Warning, 0.85),
       R"({"category":"loop","confidence":0.85,"description":"m","severity":"Warning"})"},
      {finding(evidence::SecretLeak{}, Severity::Critical, std::nan("")),
       R"({"category":"secret_leak","confidence":null,"description":"m","severity":"Critical"})"},
      {finding(evidence::ComplianceGap{}, Severity::Info, std::numeric_limits<double>::infinity()),
       R"({"category":"compliance_gap","confidence":null,"description":"m","severity":"Info"})"},
      {finding(evidence::StaleContext{}, Severity::Error, 1),
       R"({"category":"stale_context","confidence":1.0,"description":"m","severity":"Error"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json_compact(detection_entry(c.detection)), c.text);
}

TEST(IngestEntries, StrategyAndInterventionEntriesInBothForms) {
  const StrategyResult result{"ignored", actions::Nudge{"say \"hi\"", "r"}, 70, "why", 0.5};
  EXPECT_EQ(to_json_compact(strategy_entry("nudge", "loop", result)),
            R"({"detection":"loop","intervention":"Nudge { message: \"say \\\"hi\\\"\", reason: \"r\" }","strategy":"nudge"})");
  EXPECT_EQ(to_json_compact(intervention_entry("nudge", result)),
            R"({"action":"Nudge { message: \"say \\\"hi\\\"\", reason: \"r\" }","strategy":"nudge"})");
  EXPECT_EQ(to_json_compact(batch_strategy_entry("nudge", "loop", result)),
            R"({"detection":"loop","intervention":"Nudge { message: \"say \\\"hi\\\"\", reason: \"r\" }","priority":70,"reasoning":"why","strategy":"nudge"})");
  EXPECT_EQ(to_json_compact(batch_intervention_entry("nudge", result)),
            R"({"action":"Nudge { message: \"say \\\"hi\\\"\", reason: \"r\" }","priority":70,"strategy":"nudge"})");
}

TEST(IngestEntries, SummaryMembersAreSortedAndHealthIsNullWhenAbsent) {
  PipelineSummary summary;
  EXPECT_EQ(to_json_compact(summary.to_json()),
            R"({"detections":[],"health":null,"interventions":[],"observations":[],"strategies":[]})");
  summary.observations.push_back(Json::object({{"dimension", "token"}}));
  summary.health = Json::object({{"overall", 1.0}});
  EXPECT_EQ(to_json_compact(summary.to_json()),
            R"({"detections":[],"health":{"overall":1.0},"interventions":[],"observations":[{"dimension":"token"}],"strategies":[]})");
}

}  // namespace
}  // namespace morva::server
