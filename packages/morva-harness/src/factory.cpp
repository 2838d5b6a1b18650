/*
 * Turns rule keys into registered rule instances. Each key is looked up in its kind's rule table,
 * and the matching row's factory makes a fresh instance for the registry's register method of that
 * kind. A key with no row is logged as a warning and skipped. build_registry does this for a
 * preset's three lists, in their stored order, after reserving room for them.
 */
#include "morva/harness/factory.h"

#include <algorithm>
#include <memory>
#include <string>

#include "morva/harness/logger.h"
#include "morva/harness/rule_table.h"

namespace morva {
namespace {

// Logs only when some logger exists for the factory's target; with neither a registered nor a
// default logger the warning is dropped.
void warn_unknown(std::string_view kind, std::string_view key) {
  if (auto logger = logger_for(kFactoryLogTarget)) {
    logger->warn("Unknown {} '{}' \u2014 skipping", kind, key);
  }
}

// One loop serves all three kinds: the member pointer picks the register method, and Key may be
// string_view or std::string, both compared as a view.
template <class Rule, class Key>
void add_by_name(std::span<const RuleRow<Rule>> table, std::string_view kind,
                 std::span<const Key> keys, HarnessRegistry& registry,
                 void (HarnessRegistry::*register_rule)(std::shared_ptr<Rule>)) {
  for (const Key& key : keys) {
    const std::string_view wanted(key);
    const auto row = std::find_if(table.begin(), table.end(),
                                  [&](const RuleRow<Rule>& r) { return r.key == wanted; });
    // A duplicate key makes a second instance: for watchers and detectors it replaces the first,
    // while a strategy is registered and offered twice.
    if (row == table.end()) {
      warn_unknown(kind, wanted);
      continue;
    }
    (registry.*register_rule)(row->make());
  }
}

}  // namespace

void add_watchers_by_name(HarnessRegistry& registry, std::span<const std::string_view> keys) {
  add_by_name<Watcher>(kWatcherRules, "observer", keys, registry, &HarnessRegistry::register_watcher);
}
void add_detectors_by_name(HarnessRegistry& registry, std::span<const std::string_view> keys) {
  add_by_name<Detector>(kDetectorRules, "detector", keys, registry, &HarnessRegistry::register_detector);
}
void add_strategies_by_name(HarnessRegistry& registry, std::span<const std::string_view> keys) {
  add_by_name<Strategy>(kStrategyRules, "strategy", keys, registry, &HarnessRegistry::register_strategy);
}

// Overloads for owned strings; std::span(keys) views the vector's elements without copying them.
void add_watchers_by_name(HarnessRegistry& registry, const std::vector<std::string>& keys) {
  add_by_name<Watcher>(kWatcherRules, "observer", std::span(keys), registry,
              &HarnessRegistry::register_watcher);
}
void add_detectors_by_name(HarnessRegistry& registry, const std::vector<std::string>& keys) {
  add_by_name<Detector>(kDetectorRules, "detector", std::span(keys), registry,
              &HarnessRegistry::register_detector);
}
void add_strategies_by_name(HarnessRegistry& registry, const std::vector<std::string>& keys) {
  add_by_name<Strategy>(kStrategyRules, "strategy", std::span(keys), registry,
              &HarnessRegistry::register_strategy);
}

// Every preset key is checked at compile time against the rule table in preset.cpp, so this path
// logs no unknown-key warnings.
HarnessRegistry build_registry(Preset preset) {
  HarnessRegistry registry;
  registry.reserve(watcher_names(preset).size(), detector_names(preset).size(), strategy_names(preset).size());
  add_watchers_by_name(registry, watcher_names(preset));
  add_detectors_by_name(registry, detector_names(preset));
  add_strategies_by_name(registry, strategy_names(preset));
  return registry;
}

}  // namespace morva
