/*
 * Tests how the rule factory builds registries from names and presets. Name lookup is exact: a key
 * that matches no rule of the asked kind is logged as one warning under the factory's log target
 * and skipped, whatever its case, spacing or characters, while known keys are added. Presets are
 * checked for which ones contain an orch watcher, and for giving each build its own rule objects
 * so that two builds share no watcher state.
 */
#include "morva/harness/factory.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "morva/model/rule_json.h"

namespace morva {
namespace {

using testing::FactoryLog;

enum class RuleKind { Watcher, Detector, Strategy };

// Builds the expected warning text; watcher keys are reported with the word "observer", and the
// dash is U+2014.
std::string unknown_warning(RuleKind kind, std::string_view key) {
  const char* word = kind == RuleKind::Watcher    ? "observer"
                     : kind == RuleKind::Detector ? "detector"
                                                  : "strategy";
  return "Unknown " + std::string(word) + " '" + std::string(key) + "' \u2014 skipping";
}

void add_by_name(RuleKind kind, HarnessRegistry& registry, const std::vector<std::string>& keys) {
  switch (kind) {
    case RuleKind::Watcher: return add_watchers_by_name(registry, keys);
    case RuleKind::Detector: return add_detectors_by_name(registry, keys);
    case RuleKind::Strategy: return add_strategies_by_name(registry, keys);
  }
}

// A multiset, since a strategy key given twice stays twice (see KeyGivenTwice) and the counts must
// match.
std::multiset<std::string> names_in(RuleKind kind, const HarnessRegistry& registry) {
  std::multiset<std::string> names;
  switch (kind) {
    case RuleKind::Watcher:
      for (const auto& rule : registry.watchers()) names.emplace(rule->name());
      break;
    case RuleKind::Detector:
      for (const auto& rule : registry.detectors()) names.emplace(rule->name());
      break;
    case RuleKind::Strategy:
      for (const auto& rule : registry.strategies()) names.emplace(rule->name());
      break;
  }
  return names;
}

TEST(FactoryTest, UnknownKeysAreLoggedUnchangedAndSkipped) {
  struct Case {
    const char* name;
    RuleKind kind;
    std::vector<std::string> keys;
    std::vector<std::string> unknown;  // in the order they are given
  };
  const Case cases[] = {
      {"detector key with a capital", RuleKind::Detector, {"loop", "Loop", "deadlock"}, {"Loop"}},
      {"observer key with a capital", RuleKind::Watcher, {"token", "Token", "orch"}, {"Token"}},
      {"trailing blank and a key of another kind", RuleKind::Strategy,
       {"nudge ", "circuit_break", "loop", "pause"}, {"nudge ", "loop"}},
      {"braces and non-ASCII reach the log unchanged", RuleKind::Watcher,
       {"{}", "t\u00f6ken", ""}, {"{}", "t\u00f6ken", ""}},
      {"an empty list", RuleKind::Strategy, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected_warnings;
    std::multiset<std::string> expected_names;
    // Expectations come from the case: keys listed as unknown give warnings in input order, and
    // every other key must show up as a rule of that same name. The empty key is unknown too, and
    // "loop" is unknown when asked for as a strategy.
    const std::set<std::string> unknown(c.unknown.begin(), c.unknown.end());
    for (const auto& key : c.keys) {
      if (unknown.contains(key)) {
        expected_warnings.push_back(unknown_warning(c.kind, key));
      } else {
        expected_names.insert(key);
      }
    }
    FactoryLog log;
    HarnessRegistry registry;
    add_by_name(c.kind, registry, c.keys);
    EXPECT_EQ(log.warnings(), expected_warnings);
    EXPECT_EQ(names_in(c.kind, registry), expected_names);
  }
}

TEST(FactoryTest, WarningIsOneRecordUnderTheFactoryTargetWithAnEmDash) {
  FactoryLog log;
  HarnessRegistry registry;
  add_detectors_by_name(registry, std::vector<std::string>{"Loop"});
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].logger, "morva_harness::factory");
  // The bytes E2 80 94 are the UTF-8 form of the em dash, so the message is checked byte for byte.
  EXPECT_EQ(records[0].message, "Unknown detector 'Loop' \xE2\x80\x94 skipping");
}

TEST(FactoryTest, WithoutItsOwnLoggerTheWarningReachesTheDefaultSinksUnderItsTarget) {
  // With the factory's logger dropped, its warnings go to the default logger, here swapped for one
  // with a capturing sink.
  spdlog::drop(std::string(kFactoryLogTarget));
  const auto previous = spdlog::default_logger();
  const auto sink = std::make_shared<testing::CaptureSink>();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("default", sink));

  HarnessRegistry registry;
  add_strategies_by_name(registry, std::vector<std::string>{"Nudge"});
  // Raising the default level to err filters the second warning, so exactly one record, for
  // "Nudge", is expected. It must still name the factory target even though the logger is called
  // "default".
  spdlog::default_logger()->set_level(spdlog::level::err);
  add_strategies_by_name(registry, std::vector<std::string>{"Pause"});  // below the level
  spdlog::set_default_logger(previous);

  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].logger, "morva_harness::factory");
  EXPECT_EQ(records[0].message, "Unknown strategy 'Nudge' \u2014 skipping");
}

TEST(FactoryTest, KeyGivenTwice) {
  FactoryLog log;
  HarnessRegistry registry;
  // Strategies are not keyed by name: the same key twice yields two distinct instances.
  add_strategies_by_name(registry, std::vector<std::string>{"nudge", "nudge"});
  ASSERT_EQ(registry.strategies().size(), 2u);
  EXPECT_NE(registry.strategies()[0], registry.strategies()[1]) << "two instances";

  // A watcher key given again replaces the running watcher with a fresh one.
  add_watchers_by_name(registry, std::vector<std::string>{"orch"});
  // This fork gives the first watcher some state; its answer is not used.
  observe_json(*registry.watchers()[0], events::Forked{"a", "b", "t", {}});
  add_watchers_by_name(registry, std::vector<std::string>{"orch"});
  ASSERT_EQ(registry.watchers().size(), 1u);
  // After one fork a fresh orch watcher answers 2 active agents, as the preset test below also
  // expects. This shows the second registration put a new watcher in the first one's place.
  const auto answer = observe_json(*registry.watchers()[0], events::Forked{"a", "b", "t", {}});
  EXPECT_EQ((*answer)["active_agents"], 2u);
  EXPECT_TRUE(log.warnings().empty());
}

TEST(FactoryTest, CompactIsMadeWithItsTargetRatio) {
  HarnessRegistry registry;
  add_strategies_by_name(registry, std::vector<std::string>{"compact"});
  Detection detection;
  detection.message = "m";
  detection.evidence = evidence::StaleContext{"n/a", 0.9, 0};
  // The compact strategy answers this stale-context detection with a Compact action of target
  // ratio 0.6 at the Microcompact layer.
  const auto result = registry.strategies().at(0)->apply(detection);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->intervention,
            InterventionAction(actions::Compact{0.6, CompactionLayer::Microcompact}));
}

TEST(FactoryTest, OrchWatcherOfAPresetStartsWithOneAgent) {
  FactoryLog quiet;
  std::vector<std::string> with_orch;
  // Each preset is built afresh, so the first fork its orch watcher sees must report 2 active
  // agents and 1 fork. The names collected must be exactly these presets, in all_presets order.
  for (Preset preset : all_presets()) {
    const auto registry = build_registry(preset);
    for (const auto& watcher : registry.watchers()) {
      if (watcher->name() != "orch") continue;
      with_orch.emplace_back(preset_name(preset));
      const auto answer = observe_json(*watcher, events::Forked{"a", "b", "t", {}});
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ((*answer)["active_agents"], 2u) << preset_name(preset);
      EXPECT_EQ((*answer)["total_forks"], 1u) << preset_name(preset);
    }
  }
  EXPECT_EQ(with_orch, (std::vector<std::string>{"solo", "langgraph", "crewai", "openai-swarm",
                                                  "dspy", "bee-agent"}));
}

TEST(FactoryTest, TwoBuildsOfOnePresetShareNoState) {
  const std::vector<AgentEvent> events = {
      events::TokenUsage{"a", 100, 200, 5, 0, "m", {}},
      events::ToolCallStart{"a", "Read", Json{{"file_path", "/x"}}, {}},
      events::ToolCallEnd{"a", "bash", ToolResult{"3 tests passed", false, 40, 0}, {}},
      events::Forked{"a", "b", "t", {}},
  };
  FactoryLog quiet;
  for (Preset preset : {Preset::Solo, Preset::Crewai, Preset::Haystack}) {
    SCOPED_TRACE(preset_name(preset));
    // Three builds per preset: only used is fed events first, then untouched and fresh are fed the
    // same events side by side.
    const auto used = build_registry(preset);
    const auto untouched = build_registry(preset);
    const auto fresh_registry = build_registry(preset);
    const auto& fresh = fresh_registry.watchers();
    for (const auto& watcher : used.watchers()) {
      for (const auto& event : events) observe_json(*watcher, event);
    }
    for (const auto& watcher : untouched.watchers()) {
      // Pointer inequality shows that no watcher object is reused between builds.
      for (const auto& other : used.watchers()) EXPECT_NE(watcher, other);
      const auto twin = std::find_if(fresh.begin(), fresh.end(),
                                     [&](const auto& w) { return w->name() == watcher->name(); });
      ASSERT_NE(twin, fresh.end());
      for (const auto& event : events) {
        // Had feeding used changed state that untouched shares, untouched would answer differently
        // from its twin in fresh.
        EXPECT_EQ(observe_json(*watcher, event), observe_json(**twin, event)) << watcher->name();
      }
    }
  }
}

}  // namespace
}  // namespace morva
