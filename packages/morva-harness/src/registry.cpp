#include "morva/harness/registry.h"

#include <algorithm>

namespace morva {
namespace {

// Keeps one entry per name: a later rule of the same name takes the earlier
// one's place (and releases it), so the listing order stays that of first
// registration.
template <class Rule>
void insert_keyed(std::vector<std::pair<std::string, std::shared_ptr<Rule>>>& entries,
                  std::shared_ptr<Rule> rule) {
  if (!rule) return;
  std::string key(rule->name());
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const auto& entry) { return entry.first == key; });
  if (found != entries.end()) {
    found->second = std::move(rule);
  } else {
    entries.emplace_back(std::move(key), std::move(rule));
  }
}

template <class Rule>
std::vector<std::shared_ptr<Rule>> values_of(
    const std::vector<std::pair<std::string, std::shared_ptr<Rule>>>& entries) {
  std::vector<std::shared_ptr<Rule>> values;
  values.reserve(entries.size());
  for (const auto& entry : entries) values.push_back(entry.second);
  return values;
}

}  // namespace

void HarnessRegistry::register_observer(std::shared_ptr<Observer> observer) {
  insert_keyed(observers_, std::move(observer));
}

void HarnessRegistry::register_detector(std::shared_ptr<Detector> detector) {
  insert_keyed(detectors_, std::move(detector));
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

std::vector<std::shared_ptr<Observer>> HarnessRegistry::observers() const {
  return values_of(observers_);
}

std::vector<std::shared_ptr<Detector>> HarnessRegistry::detectors() const {
  return values_of(detectors_);
}

}  // namespace morva
