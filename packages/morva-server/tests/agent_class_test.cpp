// The class a session is filed under and the preset whose rules run for it:
// two separate tables with full Unicode lower-casing and whole-text matches.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ingest/agent_class.h"
#include "morva/harness/factory.h"
#include "morva/harness/preset.h"

namespace morva::server {
namespace {

// One row per input: `canonical` is what normalize_agent_class must return for `text`, and
// `preset` is what preset_for_agent_class must choose for the same text.
struct ClassCase {
  std::string text;
  std::string canonical;
  Preset preset;
};

// Matching is on the whole text after lower-casing, so a space at either end or an underscore in
// place of the hyphen falls to "solo". A class can be recognised without choosing its own preset:
// "ANTI_GRAVITY" normalises to "antigravity" yet runs Solo.
const std::vector<ClassCase> kClassCases = {
    {"Claude-Code", "claude-code", Preset::ClaudeCode},
    {"CLAUDE", "claude-code", Preset::ClaudeCode},
    {"claudecode", "claude-code", Preset::ClaudeCode},
    {"claude_code", "solo", Preset::Solo},
    {" claude-code", "solo", Preset::Solo},
    {"claude-code ", "solo", Preset::Solo},
    {"ANTI_GRAVITY", "antigravity", Preset::Solo},
    {"anti-gravity", "antigravity", Preset::Solo},
    {"Q", "amazon-q", Preset::Solo},
    {"amazon-q", "amazon-q", Preset::Solo},
    {"swarm", "openai-swarm", Preset::Solo},
    {"openai-swarm", "openai-swarm", Preset::Solo},
    {"default", "solo", Preset::Solo},
    {"Crew", "crewai", Preset::Crewai},
    {"crewai", "crewai", Preset::Crewai},
    {"", "solo", Preset::Solo},
    {"solo", "solo", Preset::Solo},
    {"custom", "solo", Preset::Solo},
    {"SK", "semantic-kernel", Preset::Solo},
    {"llama-index", "llamaindex", Preset::Solo},
    {"Cursor", "cursor", Preset::Cursor},
    {"WINDSURF", "windsurf", Preset::Windsurf},
    {"devin", "devin", Preset::Devin},
    {"continue", "continue", Preset::Continue},
    {"LangGraph", "langgraph", Preset::Langgraph},
    // U+212A KELVIN SIGN lower-cases to an ASCII k.
    {"TAS\u212AWEAVER", "taskweaver", Preset::Solo},
    {"CLAUDEC\u212AODE", "solo", Preset::Solo},
    // U+0130 lower-cases to i followed by U+0307, which matches nothing.
    {"CL\u0130NE", "solo", Preset::Solo},
    {"cline", "cline", Preset::Cline},
};

// Rule names per kind, compared with the defaulted ==, so the order within each list matters.
struct RuleNames {
  std::vector<std::string> watchers, detectors, strategies;
  bool operator==(const RuleNames&) const = default;
};

// The names of the rules a built registry actually holds, strategies included, in the registry's
// own order.
RuleNames names_of(const HarnessRegistry& registry) {
  RuleNames names;
  for (const auto& rule : registry.watchers()) names.watchers.emplace_back(rule->name());
  for (const auto& rule : registry.detectors()) names.detectors.emplace_back(rule->name());
  for (const auto& rule : registry.strategies()) names.strategies.emplace_back(rule->name());
  return names;
}

// The names the preset lists for itself. Strategies stay empty here, so comparing with a built
// registry's names is meaningful only for watchers and detectors.
RuleNames names_of(Preset preset) {
  RuleNames names;
  for (auto name : watcher_names(preset)) names.watchers.emplace_back(name);
  for (auto name : detector_names(preset)) names.detectors.emplace_back(name);
  return names;
}

TEST(AgentClass, NormalisesAndChoosesThePresetByTheirOwnTables) {
  for (const ClassCase& c : kClassCases) {
    EXPECT_EQ(normalize_agent_class(c.text), c.canonical) << c.text;
    EXPECT_EQ(preset_name(preset_for_agent_class(c.text)), preset_name(c.preset)) << c.text;
    // The registry holds the chosen preset's rules, watchers and detectors in
    // its list order.
    RuleNames built = names_of(build_registry(preset_for_agent_class(c.text)));
    // Built from the text and from the expected preset independently, so a wrong preset choice
    // shows up here even when preset_name happens to agree.
    RuleNames expected = names_of(c.preset);
    EXPECT_EQ(built.watchers, expected.watchers) << c.text;
    EXPECT_EQ(built.detectors, expected.detectors) << c.text;
    // The full comparison, strategies included, is against a registry built directly from the
    // expected preset, because names_of(Preset) has no strategies to offer.
    EXPECT_EQ(built, names_of(build_registry(c.preset))) << c.text;
  }
  // The cases tell presets apart only if their rule sets differ.
  EXPECT_NE(names_of(Preset::Solo), names_of(Preset::ClaudeCode));
  EXPECT_NE(names_of(Preset::Solo), names_of(Preset::Crewai));
}

TEST(AgentClass, EveryCanonicalClassIsItsOwnNameAndOnlyTwelveChooseTheirPreset) {
  const std::vector<std::string> canonical = {
      "claude-code", "cursor",        "antigravity", "langgraph",    "crewai",     "autogen",
      "aider",       "cline",         "copilot",     "windsurf",     "devin",      "langchain",
      "openai-swarm", "semantic-kernel", "haystack", "dspy",         "llamaindex", "taskweaver",
      "agno",        "atomic-agents", "bee-agent",   "pydantic-ai",  "continue",   "vercel-ai",
      "amazon-q",    "replit-agent",  "pearai",      "bolt-new",     "lovable",    "v0"};
  // Counts the canonical names whose preset is not Solo.
  int own_preset = 0;
  for (const std::string& name : canonical) {
    EXPECT_EQ(normalize_agent_class(name), name);
    std::optional<Preset> named = preset_from_name(name);
    Preset chosen = preset_for_agent_class(name);
    // Only for these is preset_from_name checked. A canonical name that chooses Solo may still
    // name a preset of its own, and the test does not look at that.
    if (chosen != Preset::Solo) {
      ++own_preset;
      EXPECT_EQ(named, chosen) << name;
    }
  }
  // Twelve of the thirty canonical names choose a preset of their own; a table change that adds or
  // drops one fails here.
  EXPECT_EQ(own_preset, 12);

  // Lower-case aliases only, since the case mapping is covered by kClassCases. Each must normalise
  // to its canonical name.
  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"claude", "claude-code"},    {"claudecode", "claude-code"}, {"anti-gravity", "antigravity"},
      {"anti_gravity", "antigravity"}, {"crew", "crewai"},         {"swarm", "openai-swarm"},
      {"sk", "semantic-kernel"},    {"llama-index", "llamaindex"}, {"atomic", "atomic-agents"},
      {"bee", "bee-agent"},         {"pydantic", "pydantic-ai"},   {"vercel", "vercel-ai"},
      {"q", "amazon-q"},            {"replit", "replit-agent"},    {"pear", "pearai"},
      {"bolt", "bolt-new"}};
  for (const auto& [alias, name] : aliases) EXPECT_EQ(normalize_agent_class(alias), name) << alias;
}

TEST(AgentClass, EveryCallBuildsNewRuleInstances) {
  HarnessRegistry first = build_registry(preset_for_agent_class("claude-code"));
  HarnessRegistry second = build_registry(preset_for_agent_class("claude-code"));
  // Asserted rather than expected, because the front() calls below would be undefined on an empty
  // list.
  ASSERT_FALSE(first.watchers().empty());
  ASSERT_FALSE(first.detectors().empty());
  ASSERT_FALSE(first.strategies().empty());
  // Pointer identity: two builds for the same class must not share rule objects, even when their
  // names match.
  EXPECT_NE(first.watchers().front().get(), second.watchers().front().get());
  EXPECT_NE(first.detectors().front().get(), second.detectors().front().get());
  EXPECT_NE(first.strategies().front().get(), second.strategies().front().get());
}

}  // namespace
}  // namespace morva::server
