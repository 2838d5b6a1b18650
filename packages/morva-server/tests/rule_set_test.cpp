// Where each event's rules come from: what is worked out once per
// configuration (which rules of the preset run, in which order) is reused
// across events and worked out again after a change; the rule instances, whose
// running state would carry one event's counts into the next, are new for
// every event.
#include "ingest/rule_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ingest/agent_class.h"
#include "morva/harness/factory.h"
#include "ingest_server.h"
#include "support/rule_filter.h"

namespace morva::server {
namespace {

using testing::IngestServer;

Json tool_result(const std::string& session, const std::string& output) {
  return Json::object({{"sessionId", session},
                       {"hookName", "PostToolUse"},
                       {"agentId", "root"},
                       {"agentClass", "claude-code"},
                       {"toolName", "Bash"},
                       {"payload", Json::object({{"tool_name", "Bash"}, {"tool_response", output}})}});
}

// The watchers count what they see (lint errors, failed tests, ...). Each
// event meets them with nothing counted, in one session or across sessions:
// the same event gets the same outputs every time.
TEST(RuleSet, EveryEventMeetsRulesWithNothingCounted) {
  IngestServer server;
  const Json first = server.Event(tool_result("a", "error: 3 tests FAILED"));
  const Json again = server.Event(tool_result("a", "error: 3 tests FAILED"));
  const Json elsewhere = server.Event(tool_result("b", "error: 3 tests FAILED"));
  ASSERT_FALSE(first["pipeline"]["observations"].empty());
  EXPECT_EQ(again["pipeline"]["observations"], first["pipeline"]["observations"]);
  EXPECT_EQ(elsewhere["pipeline"]["observations"], first["pipeline"]["observations"]);
}

std::vector<std::string> names_of(const HarnessRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& rule : registry.watchers()) names.push_back("w:" + std::string(rule->name()));
  for (const auto& rule : registry.detectors()) names.push_back("d:" + std::string(rule->name()));
  for (const auto& rule : registry.strategies()) names.push_back("s:" + std::string(rule->name()));
  return names;
}

// A registry built from the recipe holds the rules, in the order, of the
// preset's full registry filtered by the configuration, made new each time.
TEST(RuleSet, RecipeBuildsTheFilteredPresetWithNewInstances) {
  struct Change {
    const char* name;
    void (*apply)(HarnessConfig&);
  };
  const Change changes[] = {
      {"every rule enabled", [](HarnessConfig&) {}},
      {"no strategies", [](HarnessConfig& c) { c.strategies.clear(); }},
      {"no detectors", [](HarnessConfig& c) { c.detectors.clear(); }},
      {"names matched byte for byte", [](HarnessConfig& c) { c.watchers = {"Token", "no-such", "cost", "token"}; }},
      {"one of each switched off",
       [](HarnessConfig& c) {
         c.set_enabled(RuleKind::Watcher, "accuracy", false);
         c.set_enabled(RuleKind::Detector, "loop", false);
         c.set_enabled(RuleKind::Strategy, "circuit_break", false);
       }},
      {"lists in another order", [](HarnessConfig& c) { std::reverse(c.strategies.begin(), c.strategies.end()); }},
  };
  for (Preset preset : all_presets()) {
    for (const Change& change : changes) {
      HarnessConfig config = default_harness_config();
      change.apply(config);
      const std::string label = std::string(preset_name(preset)) + ", " + change.name;
      const auto recipe = rule_recipe(preset, config);
      const HarnessRegistry built = recipe->build();
      EXPECT_EQ(names_of(built), names_of(testing::filter_registry(build_registry(preset), config))) << label;
      const HarnessRegistry again = recipe->build();
      for (std::size_t i = 0; i < built.watchers().size(); ++i) {
        EXPECT_NE(built.watchers()[i], again.watchers()[i]) << label << ": a watcher shared between builds";
      }
    }
  }
}

TEST(RuleSet, RecipeIsReusedUntilTheRuleListsChange) {
  HarnessConfig config = default_harness_config();
  const auto first = rule_recipe(Preset::ClaudeCode, config);
  EXPECT_EQ(rule_recipe(Preset::ClaudeCode, config), first) << "same configuration: reused";
  EXPECT_NE(rule_recipe(Preset::Solo, config), first) << "each preset has its own";
  EXPECT_EQ(rule_recipe(Preset::ClaudeCode, config), first) << "another preset does not evict it";

  config.dry_run = true;
  config.preset = "solo";
  EXPECT_EQ(rule_recipe(Preset::ClaudeCode, config), first) << "the label and dry run choose no rules";

  config.set_enabled(RuleKind::Watcher, "token", false);
  const auto changed = rule_recipe(Preset::ClaudeCode, config);
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed->watchers.size() + 1, first->watchers.size());
  EXPECT_EQ(rule_recipe(Preset::ClaudeCode, config), changed);

  config.set_enabled(RuleKind::Watcher, "token", true);  // back on, appended: another order
  const auto restored = rule_recipe(Preset::ClaudeCode, config);
  EXPECT_NE(restored, changed);
  EXPECT_EQ(names_of(restored->build()), names_of(first->build())) << "the preset's order, not the list's";
}

// A change of the switchboard reaches the next event.
TEST(RuleSet, TheNextEventRunsTheChangedConfiguration) {
  IngestServer server;
  EXPECT_FALSE(server.Event(tool_result("a", "error"))["pipeline"]["observations"].empty());
  server.ChangeConfig([](HarnessConfig& config) { config.watchers.clear(); });
  EXPECT_TRUE(server.Event(tool_result("a", "error"))["pipeline"]["observations"].empty());
  server.ChangeConfig([](HarnessConfig& config) { config.watchers = {"accuracy"}; });
  const Json observations = server.Event(tool_result("a", "error"))["pipeline"]["observations"];
  ASSERT_EQ(observations.size(), 1u);
  EXPECT_EQ(observations[0]["dimension"], "accuracy");
}

}  // namespace
}  // namespace morva::server
