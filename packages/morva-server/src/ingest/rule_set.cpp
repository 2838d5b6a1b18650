#include "ingest/rule_set.h"

#include "ingest/agent_class.h"

namespace morva::server {

HarnessRegistry filter_registry(const HarnessRegistry& preset, const HarnessConfig& config) {
  HarnessRegistry out;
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

namespace {

bool enables_every_rule(const HarnessRegistry& preset, const HarnessConfig& config) {
  for (auto& watcher : preset.watchers()) {
    if (!config.is_enabled(RuleKind::Watcher, watcher->name())) return false;
  }
  for (auto& detector : preset.detectors()) {
    if (!config.is_enabled(RuleKind::Detector, detector->name())) return false;
  }
  for (auto& strategy : preset.strategies()) {
    if (!config.is_enabled(RuleKind::Strategy, strategy->name())) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<HarnessRegistry> enabled_rules(const std::string& preset, const HarnessConfigHandle& config) {
  HarnessRegistry full = registry_for_agent_class(preset);
  auto enabled = co_await config->read();
  // The common case, every rule switched on: the filtered registry would hold
  // the same instances in the same order, so building it is skipped.
  if (enables_every_rule(full, *enabled)) co_return full;
  co_return filter_registry(full, *enabled);
}

}  // namespace morva::server
