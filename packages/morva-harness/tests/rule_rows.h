// Which rule keys the factory knows yet. The detectors, and the security and
// compliance watchers, join the factory's tables in a later change; until
// they have, their keys are unknown and preset builds warn about them. Tests
// expect exactly those warnings, so they turn strict by themselves once the
// rows are in.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "log_capture.h"
#include "morva/harness/factory.h"

namespace morva::testing {

enum class RuleKind { Observer, Detector, Strategy };

inline std::string_view kind_word(RuleKind kind) {
  switch (kind) {
    case RuleKind::Observer: return "observer";
    case RuleKind::Detector: return "detector";
    case RuleKind::Strategy: return "strategy";
  }
  return "";
}

inline bool is_late_rule(RuleKind kind, std::string_view key) {
  if (kind == RuleKind::Detector) return true;
  return kind == RuleKind::Observer && (key == "security" || key == "compliance");
}

// Asks the factory itself; call it outside any FactoryLog of the test.
inline bool factory_knows(RuleKind kind, std::string_view key) {
  FactoryLog quiet;
  HarnessRegistry registry;
  const std::vector<std::string> keys{std::string(key)};
  switch (kind) {
    case RuleKind::Observer:
      add_observers_by_name(registry, keys);
      return !registry.observers().empty();
    case RuleKind::Detector:
      add_detectors_by_name(registry, keys);
      return !registry.detectors().empty();
    case RuleKind::Strategy:
      add_strategies_by_name(registry, keys);
      return !registry.strategies().empty();
  }
  return false;
}

// True when `key` may still be missing from the factory (and is).
inline bool not_yet_built(RuleKind kind, std::string_view key) {
  return is_late_rule(kind, key) && !factory_knows(kind, key);
}

inline std::string unknown_warning(RuleKind kind, std::string_view key) {
  return "Unknown " + std::string(kind_word(kind)) + " '" + std::string(key) +
         "' \u2014 skipping";
}

}  // namespace morva::testing
