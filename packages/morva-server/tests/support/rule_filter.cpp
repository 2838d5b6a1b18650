/*
 * Rebuilds a registry holding only the preset's rules that the configuration enables, checked per
 * rule kind; each pass keeps the preset's order and registers the same shared instances.
 */
#include "rule_filter.h"

namespace morva::server::testing {

HarnessRegistry filter_registry(const HarnessRegistry& preset, const HarnessConfig& config) {
  HarnessRegistry out;
  // Reserved at the preset's full counts, an upper bound on what can survive.
  out.reserve(preset.watchers().size(), preset.detectors().size(), preset.strategies().size());
  for (auto& watcher : preset.watchers()) {
    if (config.is_enabled(RuleKind::Watcher, watcher->name())) out.register_watcher(watcher);
  }
  for (auto& detector : preset.detectors()) {
    if (config.is_enabled(RuleKind::Detector, detector->name())) out.register_detector(detector);
  }
  for (auto& strategy : preset.strategies()) {
    if (config.is_enabled(RuleKind::Strategy, strategy->name())) out.register_strategy(strategy);
  }
  return out;
}

}  // namespace morva::server::testing
