// The finding entries and the pipeline summary: exact texts, since clients
// and the session views read them back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "ingest/answers.h"
#include "ingest/entries.h"
#include "support/ingest_json.h"

namespace morva::server {
namespace {

// Builds a detection with message "m", so the cases differ only in evidence kind, severity and
// confidence.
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
  // Each entry is compared as compact text with sorted keys. The category is the evidence kind in
  // snake case and the severity is its name. A NaN or infinite confidence becomes null, and an
  // integer 1 is written as 1.0.
  for (const Case& c : cases) EXPECT_EQ(to_json_compact(detection_entry(c.detection)), c.text);
}

TEST(IngestEntries, StrategyAndInterventionEntriesInBothForms) {
  // No form writes the first member or the final 0.5. The priority 70 and the reasoning appear
  // only in the batch forms. The action is written as debug text, so its inner quotes are escaped
  // once there and once more by JSON.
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
  // An empty summary still writes every member, with empty arrays and a null health.
  EXPECT_EQ(to_json_compact(testing::pipeline_summary_json(summary)),
            R"({"detections":[],"health":null,"interventions":[],"observations":[],"strategies":[]})");
  // Observations are held as array text and spliced into the document as is.
  summary.observations = R"([{"dimension":"token"}])";
  // Neutral factors give 1.0 on all nine dimensions, an overall 1.0 and a stable trend.
  summary.health = make_health_snapshot(neutral_factors());
  EXPECT_EQ(to_json_compact(testing::pipeline_summary_json(summary)),
            R"({"detections":[],"health":{"dimensions":{"accuracy":1.0,"compliance":1.0,"context_quality":1.0,)"
            R"("cost":1.0,"latency":1.0,"orchestration":1.0,"reliability":1.0,"security":1.0,"token_efficiency":1.0},)"
            R"("overall":1.0,"trend":"stable"},"interventions":[],"observations":[{"dimension":"token"}],"strategies":[]})");
}

// The answers are written as text without building the document; the text
// must be the document's compact form, byte for byte.
TEST(IngestEntries, SummaryTextIsTheCompactFormOfItsDocument) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // These values stress number writing: a sum with a long binary expansion, NaN and both
  // infinities, a tiny and a huge magnitude, zero and negative zero.
  HealthDimensions odd = neutral_factors();
  odd.token_efficiency = 0.1 + 0.2;
  odd.latency = nan;
  odd.cost = -inf;
  odd.accuracy = 1e-7;
  odd.orchestration = 0.0;
  odd.security = 123456789012345680.0;
  odd.reliability = -0.0;
  odd.context_quality = 0.5;
  odd.compliance = inf;
  // The action message holds a quote, a newline and a non-ASCII letter, to check escaping in both
  // forms.
  const StrategyResult result{"ignored", actions::Nudge{"say \"hi\"\n\u00e9", "r"}, 70, "why", 0.5};

  // Case 0 is empty and case 1 has a neutral health. Case 2 has the odd health. Case 3 adds every
  // list, mixing batch and single entries, a NaN observation and non-object members.
  std::vector<PipelineSummary> cases(4);
  cases[1].health = make_health_snapshot(neutral_factors());
  cases[2].health = make_health_snapshot(odd);
  cases[3].health = make_health_snapshot(odd);
  cases[3].observations =
      compact_array_text({Json::object({{"dimension", "token"}, {"ratio", nan}}), Json::array({1, "x"}), Json()});
  cases[3].detections = {Json::object({{"category", "loop"}, {"description", "tab\there \x01 \x7f"}})};
  cases[3].strategies = {batch_strategy_entry("nudge", "loop", result), strategy_entry("nudge", "loop", result)};
  cases[3].interventions = {intervention_entry("nudge", result), Json("text")};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // append_json writes after what the string already holds, so the prefix must survive
    // unchanged.
    std::string text = "prefix";
    cases[i].append_json(text);
    EXPECT_EQ(text, "prefix" + to_json_compact(testing::pipeline_summary_json(cases[i]))) << "case " << i;
  }
}

// Both ingest answers are written as text from the same member lists as their
// documents: the text must be the document's compact form, byte for byte,
// whatever the envelope's texts and the summaries hold.
TEST(IngestEntries, AnswerTextsAreTheCompactFormsOfTheirDocuments) {
  PipelineSummary scored;
  scored.health = make_health_snapshot(neutral_factors());
  // A NaN dimension must come out as null in both forms.
  scored.health->dimensions.latency = std::numeric_limits<double>::quiet_NaN();
  scored.observations = compact_array_text({Json::object({{"dimension", "token"}, {"rate", 0.25}})});
  scored.detections = {Json::object({{"category", "loop"}, {"description", "quote \" and \u00e9"}})};
  PipelineSummary empty;

  // A default envelope, whose answer names its hook and session "unknown".
  HookEnvelope plain;
  HookEnvelope odd;
  // The two echoed texts carry quotes, a newline, a backslash, a tab and control bytes. The agent
  // id is not part of the answer.
  odd.hook_name = "Pre\"Tool\"\nUse\x01";
  odd.session_id = "s\u00e9ss\\ion\t\x7f";
  odd.agent_id = "ignored";
  struct HookCase {
    const char* name;
    const HookEnvelope& envelope;
    const PipelineSummary& summary;
  } const hook_cases[] = {
      {"plain envelope, empty summary", plain, empty},
      {"plain envelope, scored summary", plain, scored},
      {"escaped texts, empty summary", odd, empty},
      {"escaped texts, scored summary", odd, scored},
  };
  for (const HookCase& c : hook_cases) {
    EXPECT_EQ(hook_answer_text(c.envelope, c.summary),
              to_json_compact(testing::hook_answer_json(c.envelope, c.summary)))
        << c.name;
  }
  // Pins the exact text for the plain case, with keys sorted.
  EXPECT_EQ(hook_answer_text(plain, empty),
            R"({"hookName":"unknown","ingested":true,"pipeline":{"detections":[],"health":null,)"
            R"("interventions":[],"observations":[],"strategies":[]},"sessionId":"unknown","status":"ok"})");

  // The batch pipeline member is prebuilt array text, here two summaries joined by a comma.
  std::string two_summaries = "[";
  empty.append_json(two_summaries);
  two_summaries += ',';
  scored.append_json(two_summaries);
  two_summaries += ']';
  struct BatchCase {
    const char* name;
    BatchAnswer answer;
  } const batch_cases[] = {
      {"nothing ingested", {"default", 0, 0, "[]"}},
      {"some skipped", {"claude-code", 2, 5, two_summaries}},
      {"escaped class, largest counts",
       {"cl\"ass\n\u00e9\x02", UINT64_MAX, UINT64_MAX, two_summaries}},
  };
  for (const BatchCase& c : batch_cases) {
    EXPECT_EQ(batch_answer_text(c.answer), to_json_compact(testing::batch_answer_json(c.answer))) << c.name;
  }
  // Pins the exact text of the empty batch answer.
  EXPECT_EQ(batch_answer_text(batch_cases[0].answer),
            R"({"agentClass":"default","eventsIngested":0,"eventsReceived":0,"pipeline":[],"status":"ok"})");
}

}  // namespace
}  // namespace morva::server
