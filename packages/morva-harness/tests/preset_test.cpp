/*
 * Checks the fixed preset table and what the factory builds from it. Each preset is found only by
 * its exact name and maps to a value equal to its position. Its watcher, detector and strategy key
 * lists must match a written-out table, and build_registry must register watchers and detectors in
 * list order. Strategies are instead offered by descending priority, with ties kept in list order;
 * the tests check this by building each strategy alone and sorting. Further tests cover list
 * sizes, catalogue coverage, every catalogue key being buildable, and which strategy first accepts
 * a mild detection.
 */
#include "morva/harness/preset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "morva/harness/factory.h"
#include "morva/model/detection.h"

namespace morva {
namespace {

using testing::FactoryLog;

// Selects which of a preset's three key lists a case in RowsThatAreEasyToGetWrong searches.
enum class RuleKind { Watcher, Detector, Strategy };

// Returns strategy names in the order the registry holds them, which is the order they are offered
// in.
std::vector<std::string> offered(const HarnessRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& strategy : registry.strategies()) names.emplace_back(strategy->name());
  return names;
}

// Builds a multiset of names, so lists with the same names in a different order pass but a rule
// built twice fails; it accepts any range of rule pointers.
template <class Rules>
std::multiset<std::string> names_of(const Rules& rules) {
  std::multiset<std::string> names;
  for (const auto& rule : rules) names.emplace(rule->name());
  return names;
}

// Puts a key span into the same multiset form so it can be compared with names_of.
std::multiset<std::string> names_of_keys(std::span<const std::string_view> keys) {
  return {keys.begin(), keys.end()};
}

TEST(PresetTest, CanonicalNamesInValueOrder) {
  const auto names = preset_names();
  ASSERT_EQ(names.size(), 31u);
  ASSERT_EQ(all_presets().size(), 31u);
  EXPECT_EQ(names.front(), "solo");
  EXPECT_EQ(names[15], "claude-code");
  EXPECT_EQ(names[26], "pearai");
  EXPECT_EQ(names.back(), "custom");
  // For each of the 31 presets, the value must equal its position, and its name must round-trip
  // through preset_from_name.
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const Preset preset = all_presets()[i];
    EXPECT_EQ(static_cast<std::size_t>(preset), i);
    EXPECT_EQ(preset_name(preset), names[i]);
    EXPECT_EQ(preset_from_name(names[i]), preset);
  }
}

// The whole preset table, as published: every preset's three lists in the order
// build_registry registers them, and the registry it builds in that same order.
TEST(PresetTest, EveryPresetMatchesThePublishedTable) {
  // Holds one preset's three key lists, in the order the factory lists them.
  struct Row {
    const char* name;
    std::vector<std::string_view> watchers, detectors, strategies;
  };
  const Row table[] = {
      {"solo", {"token", "latency", "cost", "accuracy", "security", "reliability", "context_quality", "orch"},
       {"loop", "stale_context", "cost_anomaly", "secret_leak", "hallucination", "accuracy_risk", "model_mismatch"},
       {"nudge", "compact", "pause", "escalate", "replace"}},
      {"langgraph", {"token", "latency", "orch", "comm", "context_quality", "reliability"},
       {"deadlock", "loop", "stale_context", "conversation_stall", "runaway_cost"},
       {"reroute", "nudge", "compact", "pause", "rollback"}},
      {"crewai", {"token", "latency", "orch", "comm", "accuracy", "diversity", "reliability"},
       {"deadlock", "variety_collapse", "conversation_stall", "goal_drift", "output_degradation"},
       {"diversify", "nudge", "pause", "replace", "fork"}},
      {"autogen", {"token", "latency", "comm", "accuracy", "diversity", "security"},
       {"conversation_stall", "prompt_injection", "goal_drift", "variety_collapse", "loop"},
       {"nudge", "interject", "pause", "diversify", "rollback"}},
      {"langchain", {"token", "latency", "cost", "accuracy", "security", "reliability", "context_quality"},
       {"loop", "stale_context", "hallucination", "secret_leak", "accuracy_risk", "cost_anomaly"},
       {"nudge", "compact", "pause", "escalate", "replace", "rollback"}},
      {"openai-swarm", {"token", "latency", "orch", "comm", "accuracy"},
       {"conversation_stall", "goal_drift", "loop", "deadlock"},
       {"nudge", "reroute", "pause", "diversify"}},
      {"semantic-kernel", {"token", "latency", "cost", "accuracy", "security", "compliance"},
       {"secret_leak", "prompt_injection", "accuracy_risk", "compliance_gap", "model_mismatch"},
       {"nudge", "pause", "isolate", "escalate", "quarantine"}},
      {"haystack", {"token", "latency", "accuracy", "context_quality", "memory"},
       {"stale_context", "accuracy_risk", "hallucination", "output_degradation"},
       {"nudge", "compact", "replace", "rollback"}},
      {"dspy", {"token", "latency", "cost", "accuracy", "orch"},
       {"accuracy_risk", "model_mismatch", "output_degradation", "cost_anomaly", "loop"},
       {"nudge", "escalate", "replace", "rollback", "compact"}},
      {"llamaindex", {"token", "latency", "accuracy", "context_quality", "memory", "reliability"},
       {"stale_context", "hallucination", "accuracy_risk", "output_degradation", "loop"},
       {"nudge", "compact", "replace", "rollback", "pause"}},
      {"taskweaver", {"token", "latency", "accuracy", "security", "reliability"},
       {"accuracy_risk", "secret_leak", "loop", "resource_exhaustion"},
       {"nudge", "pause", "escalate", "rollback"}},
      {"agno", {"token", "latency", "cost", "accuracy", "memory", "diversity"},
       {"loop", "hallucination", "accuracy_risk", "cost_anomaly", "variety_collapse"},
       {"nudge", "compact", "diversify", "replace", "pause"}},
      {"atomic-agents", {"token", "latency", "accuracy", "security"},
       {"loop", "hallucination", "accuracy_risk", "secret_leak"},
       {"nudge", "pause", "replace"}},
      {"bee-agent", {"token", "latency", "orch", "reliability", "context_quality"},
       {"loop", "stale_context", "deadlock", "accuracy_risk"},
       {"nudge", "reroute", "compact", "pause", "rollback"}},
      {"pydantic-ai", {"token", "latency", "accuracy", "security", "compliance"},
       {"accuracy_risk", "secret_leak", "compliance_gap", "hallucination"},
       {"nudge", "pause", "isolate", "escalate", "quarantine"}},
      {"claude-code", {"token", "latency", "cost", "accuracy", "security", "reliability", "context_quality"},
       {"loop", "stale_context", "cost_anomaly", "secret_leak", "hallucination", "accuracy_risk", "model_mismatch", "runaway_cost"},
       {"nudge", "compact", "pause", "escalate", "replace", "rollback", "interject", "degrade"}},
      {"aider", {"token", "latency", "cost", "accuracy", "context_quality"},
       {"loop", "accuracy_risk", "cost_anomaly", "hallucination", "stale_context"},
       {"nudge", "compact", "pause", "replace", "rollback"}},
      {"cline", {"token", "latency", "cost", "accuracy", "security"},
       {"loop", "secret_leak", "hallucination", "accuracy_risk", "cost_anomaly"},
       {"nudge", "compact", "pause", "replace", "escalate"}},
      {"continue", {"token", "latency", "accuracy", "context_quality"},
       {"loop", "stale_context", "hallucination", "accuracy_risk"},
       {"nudge", "compact", "pause", "replace"}},
      {"vercel-ai", {"token", "latency", "cost", "accuracy"},
       {"loop", "cost_anomaly", "accuracy_risk"},
       {"nudge", "pause", "degrade"}},
      {"copilot", {"token", "latency", "accuracy", "security"},
       {"secret_leak", "accuracy_risk", "prompt_injection"},
       {"nudge", "pause", "interject"}},
      {"cursor", {"token", "latency", "cost", "accuracy", "context_quality"},
       {"loop", "stale_context", "accuracy_risk", "secret_leak"},
       {"nudge", "compact", "pause"}},
      {"windsurf", {"token", "latency", "accuracy", "context_quality"},
       {"loop", "accuracy_risk", "hallucination"},
       {"nudge", "pause"}},
      {"devin", {"token", "latency", "cost", "accuracy", "security"},
       {"loop", "cost_anomaly", "accuracy_risk", "secret_leak"},
       {"nudge", "pause", "degrade", "escalate"}},
      {"amazon-q", {"token", "latency", "cost", "security", "compliance"},
       {"secret_leak", "compliance_gap", "cost_anomaly"},
       {"nudge", "pause", "isolate"}},
      {"replit-agent", {"token", "latency", "cost", "accuracy"},
       {"loop", "cost_anomaly", "accuracy_risk"},
       {"nudge", "pause", "degrade"}},
      {"pearai", {"token", "latency", "accuracy"},
       {"loop", "accuracy_risk"},
       {"nudge", "pause"}},
      {"bolt-new", {"token", "latency", "cost", "accuracy"},
       {"loop", "cost_anomaly", "accuracy_risk"},
       {"nudge", "pause", "degrade"}},
      {"lovable", {"token", "latency", "cost", "accuracy"},
       {"loop", "cost_anomaly", "accuracy_risk"},
       {"nudge", "pause", "degrade"}},
      {"v0", {"token", "latency", "accuracy", "security"},
       {"accuracy_risk", "secret_leak", "loop"},
       {"nudge", "pause"}},
      {"custom", {"token", "latency", "cost", "accuracy", "security"},
       {"loop", "stale_context", "secret_leak"},
       {"nudge", "compact", "pause"}},
  };
  // Requires one row per preset, and row i must be preset value i, so a reordered enum or table
  // fails.
  ASSERT_EQ(std::size(table), kPresetCount);
  // Kept alive across the loop while registries are built; its contents are not checked in this
  // test.
  FactoryLog quiet;
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(row.name);
    const auto preset = preset_from_name(row.name);
    ASSERT_TRUE(preset.has_value());
    EXPECT_EQ(static_cast<std::size_t>(*preset), i);
    // Copies a key span into a vector so that gtest compares it element by element, in order.
    const auto as_vector = [](std::span<const std::string_view> keys) {
      return std::vector<std::string_view>(keys.begin(), keys.end());
    };
    EXPECT_EQ(as_vector(watcher_names(*preset)), row.watchers);
    EXPECT_EQ(as_vector(detector_names(*preset)), row.detectors);
    EXPECT_EQ(as_vector(strategy_names(*preset)), row.strategies);

    // Only watchers and detectors are compared in build order. Strategies are reordered by
    // priority, which the tests below check.
    const HarnessRegistry registry = build_registry(*preset);
    std::vector<std::string_view> built;
    for (const auto& watcher : registry.watchers()) built.push_back(watcher->name());
    EXPECT_EQ(built, row.watchers);
    built.clear();
    for (const auto& detector : registry.detectors()) built.push_back(detector->name());
    EXPECT_EQ(built, row.detectors);
  }
}

TEST(PresetTest, LookupTakesOnlyExactCanonicalNames) {
  // Mixed case, an underscore in place of a hyphen, a shortened name and surrounding spaces must
  // all fail; lookup does no normalising.
  for (const char* text : {"Solo", "SOLO", "claude_code", "claude", " solo", "solo ", "", "v1"}) {
    EXPECT_EQ(preset_from_name(text), std::nullopt) << "'" << text << "'";
  }
}

TEST(PresetTest, EveryPresetBuildsItsRulesWithoutWarnings) {
  for (Preset preset : all_presets()) {
    SCOPED_TRACE(preset_name(preset));
    // Made anew for each preset so that each preset's warnings are checked on their own.
    FactoryLog log;
    const HarnessRegistry registry = build_registry(preset);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{});
    EXPECT_EQ(names_of(registry.watchers()), names_of_keys(watcher_names(preset)));
    EXPECT_EQ(names_of(registry.detectors()), names_of_keys(detector_names(preset)));

    // Strategies: all of the list, offered by priority with ties in list order.
    std::vector<std::shared_ptr<Strategy>> listed;
    // Builds each key in its own one-strategy registry to read that strategy's priority, with no
    // reordering by a registry involved.
    for (std::string_view key : strategy_names(preset)) {
      HarnessRegistry one;
      add_strategies_by_name(one, std::vector<std::string>{std::string(key)});
      ASSERT_EQ(one.strategies().size(), 1u) << key;
      listed.push_back(one.strategies()[0]);
    }
    // stable_sort keeps list order among equal priorities, and the comparison puts higher priority
    // first; the result is the order the built registry must offer.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return a->priority() > b->priority(); });
    std::vector<std::string> expected_offered;
    for (const auto& strategy : listed) expected_offered.emplace_back(strategy->name());
    EXPECT_EQ(offered(registry), expected_offered);
    // The empty check protects back(). The test requires nudge to be offered last in every preset.
    ASSERT_FALSE(registry.strategies().empty());
    EXPECT_EQ(registry.strategies().back()->name(), "nudge");
  }
}

TEST(PresetTest, ListSizes) {
  struct Case {
    Preset preset;
    std::size_t watchers, detectors, strategies;
  };
  // Spot-checks three presets against the table: solo has 8 watchers, 7 detectors and 5
  // strategies, claude-code 7/8/8, and pearai 3/2/2.
  const Case cases[] = {{Preset::Solo, 8, 7, 5},
                        {Preset::ClaudeCode, 7, 8, 8},
                        {Preset::Pearai, 3, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(preset_name(c.preset));
    EXPECT_EQ(watcher_names(c.preset).size(), c.watchers);
    EXPECT_EQ(detector_names(c.preset).size(), c.detectors);
    EXPECT_EQ(strategy_names(c.preset).size(), c.strategies);
  }
  // Across all presets, no detector or strategy list is longer than 8. The shortest list of any
  // kind has 2 keys, as pearai's detectors and strategies do.
  std::size_t largest_detectors = 0, largest_strategies = 0;
  std::size_t smallest = SIZE_MAX;
  for (Preset preset : all_presets()) {
    largest_detectors = std::max(largest_detectors, detector_names(preset).size());
    largest_strategies = std::max(largest_strategies, strategy_names(preset).size());
    smallest = std::min({smallest, watcher_names(preset).size(), detector_names(preset).size(),
                         strategy_names(preset).size()});
  }
  EXPECT_EQ(largest_detectors, 8u);
  EXPECT_EQ(largest_strategies, 8u);
  EXPECT_EQ(smallest, 2u);
}

TEST(PresetTest, OfferedStrategyOrders) {
  struct Case {
    Preset preset;
    std::vector<std::string> offered;
  };
  // Solo lists nudge, compact, pause, escalate, replace but offers replace, pause, escalate,
  // compact, nudge. The priority sort moves compact below pause and escalate and puts nudge last.
  const Case cases[] = {
      {Preset::Solo, {"replace", "pause", "escalate", "compact", "nudge"}},
      {Preset::Langgraph, {"pause", "rollback", "reroute", "compact", "nudge"}},
      {Preset::ClaudeCode,
       {"replace", "interject", "pause", "rollback", "escalate", "compact", "degrade", "nudge"}},
      {Preset::Agno, {"replace", "pause", "compact", "diversify", "nudge"}},
      {Preset::Pearai, {"pause", "nudge"}},
  };
  // Kept alive while the registries are built; its contents are not checked.
  FactoryLog quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(preset_name(c.preset));
    EXPECT_EQ(offered(build_registry(c.preset)), c.offered);
  }
}

// Which strategy of a preset answers a mild finding that every declining
// strategy declines: the first answering one in offered order.
TEST(PresetTest, WhoAnswersAMildFinding) {
  // An Info-severity detection at 0.5 confidence, with Loop evidence of grep seen 4 times.
  Detection mild;
  mild.message = "looping";
  mild.evidence = evidence::Loop{"grep", 4};
  mild.severity = Severity::Info;
  mild.confidence = 0.5;
  std::map<std::string, std::set<std::string>> presets_by_answer;
  FactoryLog quiet;
  for (Preset preset : all_presets()) {
    const HarnessRegistry registry = build_registry(preset);
    // Walks strategies in offered order and stops at the first whose apply returns true, so each
    // preset is filed under one strategy at most; a preset where none accepts appears in no set.
    for (const auto& strategy : registry.strategies()) {
      if (strategy->apply(mild)) {
        presets_by_answer[std::string(strategy->name())].emplace(preset_name(preset));
        break;
      }
    }
  }
  // Only the replace, interject and nudge groups are asserted. Presets in none of them, such as
  // langgraph, are not checked. Pearai offers pause and then nudge, so its place in the nudge set
  // means pause's apply returned false for this detection.
  EXPECT_EQ(presets_by_answer["replace"],
            (std::set<std::string>{"solo", "crewai", "langchain", "haystack", "dspy", "llamaindex",
                                   "agno", "atomic-agents", "claude-code", "aider", "cline",
                                   "continue"}));
  EXPECT_EQ(presets_by_answer["interject"], (std::set<std::string>{"autogen", "copilot"}));
  EXPECT_EQ(presets_by_answer["nudge"], (std::set<std::string>{"cursor", "custom", "windsurf",
                                                               "pearai", "v0", "amazon-q"}));
}

TEST(PresetTest, RowsThatAreEasyToGetWrong) {
  struct Case {
    Preset preset;
    RuleKind kind;
    const char* key;
    bool named;
  };
  // Each case states whether a key appears in one preset's list. For example, amazon-q watches
  // cost but not accuracy, and windsurf has no stale_context detector.
  const Case cases[] = {
      {Preset::AmazonQ, RuleKind::Watcher, "accuracy", false},
      {Preset::AmazonQ, RuleKind::Watcher, "cost", true},
      {Preset::Custom, RuleKind::Detector, "stale_context", true},
      {Preset::Copilot, RuleKind::Detector, "prompt_injection", true},
      {Preset::SemanticKernel, RuleKind::Strategy, "quarantine", true},
      {Preset::PydanticAi, RuleKind::Strategy, "quarantine", true},
      {Preset::Langgraph, RuleKind::Strategy, "reroute", true},
      {Preset::Windsurf, RuleKind::Detector, "stale_context", false},
  };
  for (const auto& c : cases) {
    // Picks the list that matches the case's kind; the last branch covers Strategy.
    const auto names = c.kind == RuleKind::Watcher   ? watcher_names(c.preset)
                       : c.kind == RuleKind::Detector ? detector_names(c.preset)
                                                      : strategy_names(c.preset);
    EXPECT_EQ(std::find(names.begin(), names.end(), c.key) != names.end(), c.named)
        << preset_name(c.preset) << " " << c.key;
  }
  std::vector<std::string> with_compliance_gap;
  for (Preset preset : all_presets()) {
    const auto names = detector_names(preset);
    if (std::find(names.begin(), names.end(), "compliance_gap") != names.end()) {
      with_compliance_gap.emplace_back(preset_name(preset));
    }
  }
  // Compares vectors, so the three presets must also appear in preset value order.
  EXPECT_EQ(with_compliance_gap,
            (std::vector<std::string>{"semantic-kernel", "pydantic-ai", "amazon-q"}));
}

TEST(PresetTest, ListsUseCatalogueKeysOnceEachAndCoverTheCatalogue) {
  // One detector for each kind of evidence; no key listed twice.
  EXPECT_EQ(detector_catalogue().size(), kEvidenceDetectorKeys.size());
  // Each catalogue must be non-empty and must not hold any key twice.
  for (auto catalogue : {watcher_catalogue(), detector_catalogue(), strategy_catalogue()}) {
    EXPECT_FALSE(catalogue.empty());
    EXPECT_EQ(std::set<std::string_view>(catalogue.begin(), catalogue.end()).size(), catalogue.size());
  }
  struct Kind {
    const char* name;
    std::span<const std::string_view> catalogue;
    // Returns one preset's key list of this kind.
    std::span<const std::string_view> (*names)(Preset);
  };
  const Kind kinds[] = {{"observers", watcher_catalogue(), watcher_names},
                        {"detectors", detector_catalogue(), detector_names},
                        {"strategies", strategy_catalogue(), strategy_names}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::set<std::string_view> catalogue(kind.catalogue.begin(), kind.catalogue.end());
    EXPECT_EQ(catalogue.size(), kind.catalogue.size()) << "duplicate catalogue key";
    std::set<std::string_view> used;
    // Each preset's list must also be free of duplicates and use only catalogue keys; `used`
    // gathers every key that any preset names.
    for (Preset preset : all_presets()) {
      const auto names = kind.names(preset);
      const std::set<std::string_view> distinct(names.begin(), names.end());
      EXPECT_EQ(distinct.size(), names.size()) << preset_name(preset);
      for (std::string_view key : names) {
        EXPECT_TRUE(catalogue.contains(key)) << preset_name(preset) << " " << key;
        used.insert(key);
      }
    }
    // Tells the strategy catalogue apart by its data pointer, which relies on strategy_catalogue
    // returning the same storage on each call.
    if (kind.catalogue.data() == strategy_catalogue().data()) {
      // Exactly one strategy catalogue key is named by no preset, and circuit_break is named by
      // none.
      EXPECT_EQ(catalogue.size() - used.size(), 1u);
      EXPECT_FALSE(used.contains("circuit_break"));
    } else {
      // Every watcher and detector catalogue key must be named by at least one preset.
      EXPECT_EQ(used, catalogue) << "every key is named by some preset";
    }
  }
}

TEST(PresetTest, FactoryKnowsEveryCatalogueKey) {
  // Builds every catalogue key into one registry. There must be no warnings, and each key must
  // yield exactly one rule of that name.
  FactoryLog log;
  HarnessRegistry registry;
  add_watchers_by_name(registry, watcher_catalogue());
  add_detectors_by_name(registry, detector_catalogue());
  add_strategies_by_name(registry, strategy_catalogue());
  EXPECT_EQ(log.warnings(), std::vector<std::string>{});
  EXPECT_EQ(names_of(registry.watchers()), names_of_keys(watcher_catalogue()));
  EXPECT_EQ(names_of(registry.detectors()), names_of_keys(detector_catalogue()));
  EXPECT_EQ(names_of(registry.strategies()), names_of_keys(strategy_catalogue()));
}

TEST(PresetTest, StrategyCatalogueIsInAscendingPriority) {
  // Builds each strategy alone and records its priority in catalogue order. is_sorted with <
  // allows equal neighbours, so the check is for non-decreasing priorities.
  std::vector<std::uint32_t> priorities;
  for (std::string_view key : strategy_catalogue()) {
    HarnessRegistry one;
    add_strategies_by_name(one, std::vector<std::string>{std::string(key)});
    ASSERT_EQ(one.strategies().size(), 1u) << key;
    EXPECT_EQ(one.strategies()[0]->name(), key);
    priorities.push_back(one.strategies()[0]->priority());
  }
  EXPECT_TRUE(std::is_sorted(priorities.begin(), priorities.end()));
}

}  // namespace
}  // namespace morva
