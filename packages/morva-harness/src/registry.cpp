#include "morva/harness/registry.h"

#include <algorithm>

namespace morva {
namespace {

// Keeps one entry per name: a later rule of the same name takes the earlier
// one's place (and releases it), so the listing order stays that of first
// registration.
template <class Rule>
void insert_keyed(std::vector<std::shared_ptr<Rule>>& entries, std::shared_ptr<Rule> rule) {
  if (!rule) return;
  const std::string_view key = rule->name();
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry->name() == key; });
  if (found != entries.end()) {
    *found = std::move(rule);
  } else {
    entries.push_back(std::move(rule));
  }
}

}  // namespace

void HarnessRegistry::register_watcher(std::shared_ptr<Watcher> watcher) {
  insert_keyed(watchers_, std::move(watcher));
}

void HarnessRegistry::register_detector(std::shared_ptr<Detector> detector) {
  insert_keyed(detectors_, std::move(detector));
}

void HarnessRegistry::reserve(std::size_t watchers, std::size_t detectors, std::size_t strategies) {
  watchers_.reserve(watchers);
  detectors_.reserve(detectors);
  strategies_.reserve(strategies);
}

void HarnessRegistry::register_strategy(std::shared_ptr<Strategy> strategy) {
  if (!strategy) return;
  // Highest priority first; strategies of equal priority are offered in
  // registration order, so the new one goes after every one of its priority.
  // Ingest builds a registry per event: one insertion, not a sort per call.
  const auto priority = strategy->priority();
  const auto after = std::find_if(strategies_.begin(), strategies_.end(),
                                  [priority](const auto& held) { return held->priority() < priority; });
  strategies_.insert(after, std::move(strategy));
}

}  // namespace morva
