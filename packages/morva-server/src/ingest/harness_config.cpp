/*
 * Keeps the three enabled-rule lists of a HarnessConfig and checks names against the rule table's
 * catalogue. names() maps a RuleKind to its list, and every membership test and switch goes
 * through it, so the three kinds share one code path.
 */
#include "ingest/harness_config.h"

#include <algorithm>
#include <span>

#include "morva/harness/rule_table.h"

namespace morva::server {

namespace {
static_assert(rule_table::is_permutation_of(kDefaultStrategyOrder, kStrategyKeys),
              "the default strategies name every strategy of the rule table once");

std::vector<std::string> texts(std::span<const std::string_view> keys) {
  return {keys.begin(), keys.end()};
}

// Every rule name of a kind, from the harness's rule table.
std::span<const std::string_view> rule_catalogue(RuleKind kind) {
  // Strategy leaves the switch and reaches the return below it, so every path returns a span, even
  // for a value outside the enum.
  switch (kind) {
    case RuleKind::Watcher:
      return kWatcherKeys;
    case RuleKind::Detector:
      return kDetectorKeys;
    case RuleKind::Strategy:
      break;
  }
  return kStrategyKeys;
}
}  // namespace

std::vector<std::string>& HarnessConfig::names(RuleKind kind) {
  switch (kind) {
    case RuleKind::Watcher:
      return watchers;
    case RuleKind::Detector:
      return detectors;
    case RuleKind::Strategy:
      break;
  }
  return strategies;
}

const std::vector<std::string>& HarnessConfig::names(RuleKind kind) const {
  // Reuses the non-const mapping so the kind-to-list switch is written once, and hands the list
  // back as const.
  return const_cast<HarnessConfig*>(this)->names(kind);
}

bool HarnessConfig::is_enabled(RuleKind kind, std::string_view name) const {
  const auto& list = names(kind);
  return std::find(list.begin(), list.end(), name) != list.end();
}

void HarnessConfig::set_enabled(RuleKind kind, std::string_view name, bool enabled) {
  auto& list = names(kind);
  if (enabled) {
    // The catalogue check comes before the duplicate check, so an unknown name never touches the
    // list.
    if (!rule_table::contains(rule_catalogue(kind), name)) return;
    if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
  } else {
    std::erase(list, name);
  }
}

HarnessConfig default_harness_config() {
  // Every rule of each kind, so every rule is enabled at start.
  return HarnessConfig{"claude-code", texts(kWatcherKeys), texts(kDetectorKeys),
                       texts(kDefaultStrategyOrder), false};
}

}  // namespace morva::server
