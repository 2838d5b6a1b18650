#include "ingest/rule_set.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ingest/agent_class.h"
#include "morva/harness/rule_table.h"

namespace morva::server {

HarnessRegistry RuleRecipe::build() const {
  HarnessRegistry registry;
  registry.reserve(watchers.size(), detectors.size(), strategies.size());
  for (const auto& rule : watchers) registry.register_watcher(rule.instance());
  for (const auto& rule : detectors) registry.register_detector(rule.instance());
  for (const auto& rule : strategies) registry.register_strategy(rule.instance());
  return registry;
}

namespace {

// The preset's rules the configuration enables, in the preset's order: the
// rows build_registry would make, kept when the name the made rule answers is
// enabled (by the name the rule answers, byte for byte). A key without a row is skipped, as
// the factory skips it. The instance made to read the name is kept as the
// shared one of a stateless rule.
template <class Rule, std::size_t N>
std::vector<RecipeRule<Rule>> enabled_rows(const RuleRow<Rule> (&table)[N], std::span<const std::string_view> keys,
                                           RuleKind kind, const HarnessConfig& config) {
  std::vector<RecipeRule<Rule>> out;
  for (std::string_view key : keys) {
    const auto row = std::find_if(std::begin(table), std::end(table), [&](const RuleRow<Rule>& r) { return r.key == key; });
    if (row == std::end(table)) continue;
    std::shared_ptr<Rule> made = row->make();
    if (!config.is_enabled(kind, made->name())) continue;
    out.push_back({row->make, row->state == RuleState::Stateless ? std::move(made) : nullptr});
  }
  return out;
}

RuleRecipe make_recipe(Preset preset, const HarnessConfig& config) {
  return RuleRecipe{
      enabled_rows(kWatcherRules, watcher_names(preset), RuleKind::Watcher, config),
      enabled_rows(kDetectorRules, detector_names(preset), RuleKind::Detector, config),
      enabled_rows(kStrategyRules, strategy_names(preset), RuleKind::Strategy, config),
  };
}

// One thread's recipe for one preset, with the rule lists it was made under.
// Only the lists decide which rules run: the preset label and the dry-run
// flag play no part.
struct CachedRecipe {
  std::vector<std::string> watchers;
  std::vector<std::string> detectors;
  std::vector<std::string> strategies;
  std::shared_ptr<const RuleRecipe> recipe;

  bool made_under(const HarnessConfig& config) const {
    return watchers == config.watchers && detectors == config.detectors && strategies == config.strategies;
  }
};

}  // namespace

std::shared_ptr<const RuleRecipe> rule_recipe(Preset preset, const HarnessConfig& config) {
  // One slot per preset: bounded by the enum, whatever texts sessions carry.
  thread_local std::array<std::optional<CachedRecipe>, kPresetCount> cache;
  std::optional<CachedRecipe>& slot = cache[static_cast<std::size_t>(preset)];
  if (!slot || !slot->made_under(config)) {
    slot = CachedRecipe{config.watchers, config.detectors, config.strategies,
                        std::make_shared<const RuleRecipe>(make_recipe(preset, config))};
  }
  return slot->recipe;
}

boost::asio::awaitable<HarnessRegistry> enabled_rules(const std::string& preset, const HarnessConfigHandle& config) {
  const Preset rules_of = preset_for_agent_class(preset);
  std::shared_ptr<const RuleRecipe> recipe;
  {
    auto enabled = co_await config->read();
    // Read and used before the next suspension: the cache is this thread's.
    recipe = rule_recipe(rules_of, *enabled);
  }
  co_return recipe->build();
}

}  // namespace morva::server
