/*
 * Tests for HarnessConfig. They check what default_harness_config returns: the "claude-code"
 * preset, dry_run off, and full watcher, detector and strategy lists in a fixed order. They check
 * how set_enabled, names and is_enabled change and read one list per RuleKind, and that
 * set_interventions_enabled drives dry_run. Switching a name on appends it only if its kind's
 * catalogue holds it. Switching it off removes every equal entry, whatever the name.
 */
#include "morva/server/harness_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::server {
namespace {

using Names = std::vector<std::string>;

// The expected lists pin both membership and order, so a reordered or shortened default list fails
// here.
TEST(HarnessConfig, DefaultsEnableEveryRuleInTheFixedOrder) {
  const HarnessConfig c = default_harness_config();
  EXPECT_EQ(c.preset, "claude-code");
  EXPECT_FALSE(c.dry_run);
  EXPECT_EQ(c.watchers, (Names{"token", "latency", "cost", "accuracy", "security", "reliability",
                                "context_quality", "orch", "comm", "compliance", "memory",
                                "diversity"}));
  EXPECT_EQ(c.detectors,
            (Names{"loop", "stale_context", "cost_anomaly", "deadlock", "hallucination",
                   "prompt_injection", "secret_leak", "variety_collapse", "conversation_stall",
                   "goal_drift", "model_mismatch", "accuracy_risk", "runaway_cost",
                   "resource_exhaustion", "output_degradation", "compliance_gap"}));
  EXPECT_EQ(c.strategies,
            (Names{"nudge", "compact", "pause", "escalate", "fork", "reroute", "rollback",
                   "diversify", "isolate", "circuit_break", "replace", "interject", "degrade",
                   "quarantine"}));
}

// Changing one returned configuration must not show up in later calls, so each call has to build a
// new value rather than hand out shared state.
TEST(HarnessConfig, DefaultsAreFreshEachTime) {
  HarnessConfig changed = default_harness_config();
  changed.set_enabled(RuleKind::Detector, "loop", false);
  changed.dry_run = true;
  EXPECT_EQ(default_harness_config().detectors.front(), "loop");
  EXPECT_FALSE(default_harness_config().dry_run);
}

// One switch after another on a small list; each step's whole list is checked.
TEST(HarnessConfig, SwitchingNamesOnAndOff) {
  // One switch and the whole list of that kind expected right after it; the name labels the
  // failure.
  struct Step {
    const char* name;
    RuleKind kind;
    const char* rule;
    bool enabled;
    Names expected;
  };
  // A default-constructed configuration whose lists are set by hand. They hold a name outside the
  // catalogue ("loop_extra") and a duplicate ("nudge") that set_enabled would never add.
  HarnessConfig c;
  c.detectors = {"loop", "deadlock", "loop_extra"};
  c.strategies = {"nudge", "nudge", "pause"};
  const Step steps[] = {
      {"switching off removes the entry", RuleKind::Detector, "loop", false,
       {"deadlock", "loop_extra"}},
      {"switching on again appends at the end", RuleKind::Detector, "loop", true,
       {"deadlock", "loop_extra", "loop"}},
      {"on when present changes nothing", RuleKind::Detector, "deadlock", true,
       {"deadlock", "loop_extra", "loop"}},
      {"off when absent changes nothing", RuleKind::Detector, "goal_drift", false,
       {"deadlock", "loop_extra", "loop"}},
      {"off removes a name outside the catalogue", RuleKind::Detector, "loop_extra", false,
       {"deadlock", "loop"}},
      {"off removes every equal entry", RuleKind::Strategy, "nudge", false, {"pause"}},
      {"every kind takes its own catalogue", RuleKind::Watcher, "orch", true, {"orch"}},
      {"strategies too", RuleKind::Strategy, "circuit_break", true, {"pause", "circuit_break"}},
  };
  // Steps share one configuration, so each expected list builds on the previous one. For example,
  // "loop" comes back after "loop_extra" in step two and stays there.
  for (const auto& step : steps) {
    c.set_enabled(step.kind, step.rule, step.enabled);
    EXPECT_EQ(c.names(step.kind), step.expected) << step.name;
    EXPECT_EQ(c.is_enabled(step.kind, step.rule), step.enabled) << step.name;
  }
  // "loo" is a prefix of both "loop" and "loop_extra", which are present, yet it is not enabled.
  EXPECT_FALSE(c.is_enabled(RuleKind::Detector, "loo")) << "membership is exact, not a prefix";
}

// A name the rule catalogue of its kind does not hold enables nothing, so
// switching it on leaves the configuration as it was.
TEST(HarnessConfig, OnlyCatalogueNamesAreSwitchedOn) {
  // Each rule is a near miss for a catalogue name of its kind: wrong case, padding, prefix,
  // another kind's name, an embedded NUL (six bytes, the NUL counted) or one mebibyte of text.
  struct Case {
    const char* name;
    RuleKind kind;
    std::string rule;
  } cases[] = {
      {"names are case-sensitive", RuleKind::Detector, "Loop"},
      {"no trimming", RuleKind::Detector, " loop"},
      {"a prefix", RuleKind::Detector, "loo"},
      {"a longer name", RuleKind::Detector, "loop_extra"},
      {"the empty text", RuleKind::Watcher, ""},
      {"a detector name is no watcher", RuleKind::Watcher, "loop"},
      {"a watcher name is no strategy", RuleKind::Strategy, "token"},
      {"a strategy name is no detector", RuleKind::Detector, "pause"},
      {"a health dimension is no watcher name", RuleKind::Watcher, "orchestration"},
      {"an embedded NUL", RuleKind::Strategy, std::string("nudge\0", 6)},
      {"a huge id", RuleKind::Detector, std::string(1 << 20, 'z')},
  };
  for (const Case& c : cases) {
    // Tried on the full default lists and on empty ones. On the empty start a wrongly matched name
    // would be appended, so equality with the copy shows nothing was added.
    for (HarnessConfig start : {default_harness_config(), HarnessConfig{}}) {
      const HarnessConfig before = start;
      start.set_enabled(c.kind, c.rule, true);
      EXPECT_EQ(start, before) << c.name;
    }
  }
}

// set_interventions_enabled(false) sets dry_run to true and true clears it, so the two flags are
// never stored apart.
TEST(HarnessConfig, InterventionsSwitchIsTheOppositeOfDryRun) {
  HarnessConfig c = default_harness_config();
  c.set_interventions_enabled(false);
  EXPECT_TRUE(c.dry_run);
  c.set_interventions_enabled(true);
  EXPECT_FALSE(c.dry_run);
}

}  // namespace
}  // namespace morva::server
