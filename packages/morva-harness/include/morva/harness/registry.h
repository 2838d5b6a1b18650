// The rule set one pipeline runs: watchers and detectors keyed by name, and
// strategies in the order they are offered a detection (highest priority
// first, equal priorities in registration order).
//
// Rules are shared, not copied: the same instance may sit in several
// registries and keeps one running state. The registry itself has no lock; it
// is filled by one thread and only read afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/model/rules.h"

namespace morva {

class HarnessRegistry {
 public:
  HarnessRegistry() = default;

  // A watcher or detector whose name is already present replaces the earlier
  // instance in its place; any text, the empty one included, is a valid name.
  void register_watcher(std::shared_ptr<Watcher> watcher);
  void register_detector(std::shared_ptr<Detector> detector);
  // Strategies are not keyed: registering one twice offers it twice.
  void register_strategy(std::shared_ptr<Strategy> strategy);
  // Room for this many rules of each kind: ingest builds a registry for
  // every event, and growing the lists one rule at a time cost a dozen
  // allocations each time.
  void reserve(std::size_t watchers, std::size_t detectors, std::size_t strategies);

  // The registered instances, one per name, in first-registration order
  // (callers must not rely on any order). Refused on a temporary registry,
  // like strategies().
  const std::vector<std::shared_ptr<Watcher>>& watchers() const& { return watchers_; }
  const std::vector<std::shared_ptr<Detector>>& detectors() const& { return detectors_; }
  void watchers() const&& = delete;
  void detectors() const&& = delete;
  // Highest priority first; ties in registration order. Refused on a
  // temporary registry, whose list would die before a loop over it ran.
  const std::vector<std::shared_ptr<Strategy>>& strategies() const& { return strategies_; }
  void strategies() const&& = delete;

 private:
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::vector<std::shared_ptr<Detector>> detectors_;
  std::vector<std::shared_ptr<Strategy>> strategies_;
};

}  // namespace morva
