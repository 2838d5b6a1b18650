/*
 * Tests every strategy through a shared catalogue of name, priority and factory. The tests cover
 * exact answers for chosen detections, unique names with their priorities, and which detections
 * each strategy declines. They also check compact's layer thresholds and rounding, fresh
 * checkpoint ids, and that offering any detection to all strategies from highest priority down
 * finds an answer. Helpers build detections from fixed defaults and strip random ids, so whole
 * results can be compared with equality.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "morva/strategies/strategies.h"

namespace morva {
namespace {

using MakeStrategy = std::function<std::shared_ptr<Strategy>()>;

// One row per strategy: the expected name and priority plus a factory. Tests check each built
// strategy against both values, so a row and its strategy's source must change together.
struct Catalogue {
  std::string key;
  std::uint32_t priority;
  MakeStrategy make;
};

// Ascending priority, as the public listing has them.
const std::vector<Catalogue>& catalogue() {
  // Function-local static, built once on first call and shared by every test. Compact is built
  // with a 0.6 target here, and compact and diversify share priority 20.
  static const std::vector<Catalogue> rows = {
      {"nudge", 10, make_nudge_strategy},
      {"degrade", 15, make_degrade_strategy},
      {"fork", 18, make_fork_strategy},
      {"compact", 20, [] { return make_compact_strategy(0.6); }},
      {"diversify", 20, make_diversify_strategy},
      {"reroute", 22, make_reroute_strategy},
      {"escalate", 25, make_escalate_strategy},
      {"rollback", 28, make_rollback_strategy},
      {"pause", 30, make_pause_strategy},
      {"interject", 35, make_interject_strategy},
      {"quarantine", 40, make_quarantine_strategy},
      {"replace", 45, make_replace_strategy},
      {"isolate", 50, make_isolate_strategy},
      {"circuit_break", 100, make_circuit_break_strategy},
  };
  return rows;
}

// Linear search by key. An unknown key records a non-fatal failure and returns null instead of
// stopping the test.
std::shared_ptr<Strategy> make(std::string_view key) {
  for (const auto& row : catalogue()) {
    if (row.key == key) return row.make();
  }
  ADD_FAILURE() << "no strategy " << key;
  return nullptr;
}

// Defaults give a warning at full confidence with message "tool looped". suggested_strategies and
// explanation are set to "ignored", and no expected answer contains that word, so a strategy
// echoing those fields would fail.
Detection detection(Evidence evidence, Severity severity = Severity::Warning,
                    double confidence = 1.0, std::string message = "tool looped") {
  Detection d;
  d.agent_id = "agent-1";
  d.message = std::move(message);
  d.suggested_strategies = {"ignored"};
  d.explanation = "ignored";
  d.evidence = std::move(evidence);
  d.confidence = confidence;
  d.severity = severity;
  return d;
}

// One sample per evidence kind. kStale and kPressure are both stale-context evidence but differ in
// path and in pressure (0.0 versus 0.9), which moves compact from Budget to Microcompact.
const Evidence kLoop = evidence::Loop{"grep", 9};
const Evidence kStale = evidence::StaleContext{"src/main.rs", 0.0, 4};
const Evidence kPressure = evidence::StaleContext{"n/a", 0.9, 0};
const Evidence kSecret = evidence::SecretLeak{"AWS Access Key"};
const Evidence kGap = evidence::ComplianceGap{"no human gate"};
const Evidence kVariety = evidence::VarietyCollapse{0.9, 3};
// The third field is the recommended model that escalate copies into its action.
const Evidence kMismatch = evidence::ModelMismatch{"complex", "small-haiku", "big-model-9"};
const Evidence kAccuracy = evidence::AccuracyRisk{{"no_tests"}};

// Checkpoint ids are fresh on every call; tests compare them separately.
InterventionAction without_ids(InterventionAction action) {
  // Resets checkpoint ids to the empty Uuid so results compare whole against expected actions
  // built with Uuid{}. Other action kinds pass through unchanged.
  if (auto* pause = std::get_if<actions::Pause>(&action.value)) pause->checkpoint_id = Uuid{};
  if (auto* rollback = std::get_if<actions::Rollback>(&action.value)) {
    rollback->checkpoint_id = Uuid{};
  }
  return action;
}

// The confidence field is the value expected after the strategy's own factor; for example, nudge's
// 0.8 applied to a detection at 0.5 gives 0.4.
struct AnswerCase {
  const char* name;
  const char* key;
  Detection detection;
  InterventionAction action;
  const char* reasoning;
  double confidence;
};

// Table-driven: each case names a strategy key and a detection, then the exact action, reasoning
// and confidence expected back.
TEST(StrategiesTest, AnswersWithTheirActionReasoningAndConfidence) {
  const AnswerCase cases[] = {
      {"nudge loop hint", "nudge", detection(kLoop, Severity::Error, 1.0),
       actions::Nudge{"Note: You've called 'grep' multiple times without progress. Consider trying "
                      "a different approach or proceeding with what you've already found.",
                      "tool looped"},
       "Injecting gentle hint for issue: tool looped", 0.8},
      {"nudge stale hint", "nudge", detection(kStale, Severity::Warning, 0.5),
       actions::Nudge{"Note: 'src/main.rs' is already in your context. You don't need to re-read "
                      "it. Proceed with the information you already have.",
                      "tool looped"},
       "Injecting gentle hint for issue: tool looped", 0.4},
      {"nudge pressure hint names n/a", "nudge", detection(kPressure),
       actions::Nudge{"Note: 'n/a' is already in your context. You don't need to re-read it. "
                      "Proceed with the information you already have.",
                      "tool looped"},
       "Injecting gentle hint for issue: tool looped", 0.8},
      {"nudge accuracy hint", "nudge", detection(kAccuracy),
       actions::Nudge{"Note: You've generated code but haven't run the tests yet. Run the tests "
                      "before proceeding to the next step.",
                      "tool looped"},
       "Injecting gentle hint for issue: tool looped", 0.8},
      {"nudge general hint for a mismatch", "nudge", detection(kMismatch, Severity::Info, 1.0, "m"),
       actions::Nudge{"Note: The harness detected: m. Consider adjusting your approach.", "m"},
       "Injecting gentle hint for issue: m", 0.8},
      {"degrade", "degrade", detection(kLoop), actions::Degrade{DegradeLevel::Mild},
       "Degrading to reduce cost: tool looped", 1.0},
      {"fork", "fork", detection(kLoop), actions::Fork{2, {"implement", "verify"}},
       "Forking for parallel execution: tool looped", 0.7},
      {"compact re-read", "compact", detection(kStale, Severity::Info, 0.3),
       actions::Compact{0.6, CompactionLayer::Budget},
       "Context pressure at 0%, applying Budget compaction to reach 60%", 0.3},
      {"compact pressure", "compact", detection(kPressure),
       actions::Compact{0.6, CompactionLayer::Microcompact},
       "Context pressure at 90%, applying Microcompact compaction to reach 60%", 1.0},
      {"diversify", "diversify", detection(kVariety),
       actions::Diversify{"Try a completely different approach. MVP-first \u2192 Risk-first "
                          "\u2192 User-first"},
       "Forcing diverse strategies: tool looped", 1.0},
      {"reroute", "reroute", detection(kLoop), actions::Reroute{"verify", "tool looped"},
       "Rerouting agent: tool looped", 1.0},
      {"escalate default model", "escalate", detection(kLoop),
       actions::Escalate{"claude-sonnet-4-6", 50000, "tool looped"},
       "Escalating resources for: tool looped", 1.0},
      {"escalate recommended model", "escalate", detection(kMismatch, Severity::Info, 0.85),
       actions::Escalate{"big-model-9", 50000, "tool looped"},
       "Escalating resources for: tool looped", 0.85},
      {"rollback", "rollback", detection(kLoop), actions::Rollback{Uuid{}, "tool looped"},
       "Rolling back: tool looped", 1.0},
      {"pause", "pause", detection(kLoop), actions::Pause{"tool looped", Uuid{}},
       "Pausing for human review: tool looped", 1.0},
      {"interject", "interject", detection(kLoop),
       actions::Interject{"STOP. The harness detected: tool looped. Change your approach "
                          "immediately.",
                          "tool looped"},
       "Strong interjection for: tool looped", 1.0},
      {"quarantine a warning leak", "quarantine", detection(kSecret, Severity::Warning),
       actions::Quarantine{"tool looped"}, "Quarantining output: tool looped", 1.0},
      {"quarantine an info gap", "quarantine", detection(kGap, Severity::Info, 0.2),
       actions::Quarantine{"tool looped"}, "Quarantining output: tool looped", 0.2},
      {"replace", "replace", detection(kLoop),
       actions::Replace{"Previous agent failed: tool looped", "claude-opus-4-8"},
       "Replacing failed agent: tool looped", 0.85},
      {"isolate error", "isolate", detection(kLoop, Severity::Error),
       actions::Isolate{IsolationLevel::ToolRestrict, "tool looped"},
       "Isolating agent: tool looped", 1.0},
      {"isolate critical", "isolate", detection(kLoop, Severity::Critical),
       actions::Isolate{IsolationLevel::FullSandbox, "tool looped"},
       "Isolating agent: tool looped", 1.0},
      {"circuit_break leak", "circuit_break", detection(kSecret, Severity::Critical, 1.0, "leak"),
       actions::CircuitBreak{"Critical issue detected: leak (confidence: 100%)"},
       "Emergency stop triggered by Critical severity leak issue", 1.0},
      {"circuit_break gap at 0.95", "circuit_break", detection(kGap, Severity::Critical, 0.95, "g"),
       actions::CircuitBreak{"Critical issue detected: g (confidence: 95%)"},
       "Emergency stop triggered by Critical severity g issue", 0.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a freshly built strategy. The priority is checked against the strategy's own
    // priority(); NamesAndPriorities checks it against the table.
    const auto strategy = make(c.key);
    const auto result = strategy->apply(c.detection);
    // ASSERT returns from the whole test at the first declined case, so later cases in the table
    // do not run.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->strategy_name, c.key);
    EXPECT_EQ(result->priority, strategy->priority());
    EXPECT_EQ(without_ids(result->intervention), c.action);
    EXPECT_EQ(result->reasoning, c.reasoning);
    EXPECT_DOUBLE_EQ(result->confidence, c.confidence);
  }
}

TEST(StrategiesTest, NamesAndPriorities) {
  std::set<std::string> seen;
  for (const auto& row : catalogue()) {
    SCOPED_TRACE(row.key);
    const auto strategy = row.make();
    EXPECT_EQ(strategy->name(), row.key);
    EXPECT_EQ(strategy->priority(), row.priority);
    // insert().second is false for a name already seen, so two strategies sharing a name fail
    // here. The final count ties the catalogue to 14 distinct names.
    EXPECT_TRUE(seen.insert(std::string(strategy->name())).second);
  }
  EXPECT_EQ(seen.size(), 14u);
}

struct DeclineCase {
  const char* name;
  const char* key;
  Detection detection;
  bool answers;
};

// Pins the gates from both sides: pause around 0.9 and with NaN, isolate on severity alone, and
// quarantine and diversify on evidence alone. Circuit_break answers a critical gap even at zero
// confidence, but neither a critical loop nor an error-level leak.
TEST(StrategiesTest, AnswerOnlyTheirDetections) {
  const DeclineCase cases[] = {
      {"compact declines a critical loop", "compact", detection(kLoop, Severity::Critical), false},
      {"compact takes any stale context", "compact", detection(kStale, Severity::Info, 0.0), true},
      {"diversify declines a loop", "diversify", detection(kLoop, Severity::Critical), false},
      {"pause at exactly 0.9", "pause", detection(kLoop, Severity::Warning, 0.9), true},
      {"pause declines 0.89", "pause", detection(kLoop, Severity::Warning, 0.89), false},
      {"pause declines an error at 0.89", "pause", detection(kLoop, Severity::Error, 0.89), false},
      {"pause takes any critical", "pause", detection(kLoop, Severity::Critical, 0.0), true},
      {"pause declines a NaN confidence", "pause", detection(kLoop, Severity::Error, NAN), false},
      {"isolate declines info", "isolate", detection(kSecret, Severity::Info), false},
      {"isolate declines warning", "isolate", detection(kSecret, Severity::Warning), false},
      {"quarantine declines a loop", "quarantine", detection(kLoop, Severity::Critical), false},
      {"circuit_break declines a critical loop", "circuit_break",
       detection(kLoop, Severity::Critical), false},
      {"circuit_break declines an error leak", "circuit_break",
       detection(kSecret, Severity::Error), false},
      {"circuit_break takes a critical gap", "circuit_break",
       detection(kGap, Severity::Critical, 0.0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make(c.key)->apply(c.detection).has_value(), c.answers);
  }
}

TEST(StrategiesTest, CompactLayerBoundariesAndRounding) {
  struct Case {
    double pressure;
    CompactionLayer layer;
    const char* percent;
  };
  // Each boundary is pinned from both sides: 0.96 and 0.95 split Autocompact from Microcompact,
  // 0.86 and 0.85 split Microcompact from Snip, and 0.71 and 0.7 split Snip from Budget. A NaN
  // pressure lands on Budget and prints as "NaN".
  const Case cases[] = {
      {0.96, CompactionLayer::Autocompact, "96"}, {0.95, CompactionLayer::Microcompact, "95"},
      {0.86, CompactionLayer::Microcompact, "86"}, {0.85, CompactionLayer::Snip, "85"},
      {0.71, CompactionLayer::Snip, "71"},        {0.7, CompactionLayer::Budget, "70"},
      // Halves go to the even neighbour: 12.5 -> 12, 37.5 -> 38.
      {0.125, CompactionLayer::Budget, "12"},     {0.375, CompactionLayer::Budget, "38"},
      {NAN, CompactionLayer::Budget, "NaN"},
  };
  const auto compact = make_compact_strategy(0.6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pressure);
    // Message, severity and confidence stay at their defaults, so only the pressure varies between
    // cases.
    const auto result = compact->apply(detection(evidence::StaleContext{"n/a", c.pressure, 0}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->intervention, InterventionAction(actions::Compact{0.6, c.layer}));
    EXPECT_EQ(result->reasoning, std::string("Context pressure at ") + c.percent +
                                     "%, applying " + std::string(enum_name(c.layer)) +
                                     " compaction to reach 60%");
  }
}

TEST(StrategiesTest, CompactReportsItsOwnTarget) {
  // A 0.25 target must appear both in the action and in the reasoning as 25%. The zero pressure in
  // kStale selects Budget.
  const auto result = make_compact_strategy(0.25)->apply(detection(kStale));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->intervention, InterventionAction(actions::Compact{0.25, CompactionLayer::Budget}));
  EXPECT_EQ(result->reasoning, "Context pressure at 0%, applying Budget compaction to reach 25%");
}

// Reads the checkpoint id from a pause or rollback action. std::get throws bad_variant_access for
// any other action kind.
Uuid checkpoint_of(const StrategyResult& result) {
  if (const auto* pause = std::get_if<actions::Pause>(&result.intervention.value)) {
    return pause->checkpoint_id;
  }
  return std::get<actions::Rollback>(result.intervention.value).checkpoint_id;
}

TEST(StrategiesTest, CheckpointIdsAreFreshVersion4UuidsOnEveryCall) {
  for (const char* key : {"pause", "rollback"}) {
    SCOPED_TRACE(key);
    const auto strategy = make(key);
    // Critical severity makes pause answer regardless of confidence, so both strategies answer the
    // same detection twice.
    const Detection d = detection(kLoop, Severity::Critical);
    const Uuid first = checkpoint_of(*strategy->apply(d));
    const Uuid second = checkpoint_of(*strategy->apply(d));
    EXPECT_NE(first, second);
    EXPECT_NE(first, Uuid{});
    EXPECT_EQ(first.bytes[6] >> 4, 4);        // version 4
    EXPECT_EQ(first.bytes[8] & 0xC0, 0x80);   // RFC 4122 variant
  }
}

TEST(StrategiesTest, EveryDetectionIsAnsweredWhenOfferedToAllInPriorityOrder) {
  std::vector<std::shared_ptr<Strategy>> offered;
  // Reverse iteration of the ascending catalogue offers strategies from circuit_break at 100 down
  // to nudge at 10.
  for (auto it = catalogue().rbegin(); it != catalogue().rend(); ++it) offered.push_back(it->make());
  const Evidence all_evidence[] = {kLoop,     kStale,   kPressure, kSecret,
                                   kGap,      kVariety, kMismatch, kAccuracy,
                                   evidence::Deadlock{{"a", "b"}, 90},
                                   evidence::RunawayCost{2.0}};
  // 10 evidence samples times 4 severities times 3 confidences gives 120 detections, and each one
  // needs an answer.
  for (const auto& ev : all_evidence) {
    for (Severity severity :
         {Severity::Info, Severity::Warning, Severity::Error, Severity::Critical}) {
      for (double confidence : {0.0, 0.5, 1.0}) {
        const Detection d = detection(ev, severity, confidence);
        std::optional<StrategyResult> answer;
        for (const auto& strategy : offered) {
          // The assignment inside the condition keeps the first non-empty result and stops
          // offering.
          if ((answer = strategy->apply(d))) break;
        }
        ASSERT_TRUE(answer.has_value())
            << evidence_detector_key(ev) << " " << severity_name(severity) << " " << confidence;
        // Replace, at 45, never declines, so only isolate at 50 or circuit_break at 100 can answer
        // before it. The first answer therefore never has a priority below 45.
        EXPECT_GE(answer->priority, 45u) << "replace at the latest";
      }
    }
  }
}

}  // namespace
}  // namespace morva
