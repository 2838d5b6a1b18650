#include "ingest/rule_set.h"

#include "ingest/agent_class.h"

namespace morva::server {

HarnessRegistry filter_registry(const HarnessRegistry& preset, const HarnessConfig& config) {
  HarnessRegistry out;
  for (auto& observer : preset.observers()) {
    if (config.is_enabled(RuleKind::Observer, observer->name())) out.register_observer(observer);
  }
  for (auto& detector : preset.detectors()) {
    if (config.is_enabled(RuleKind::Detector, detector->name())) out.register_detector(detector);
  }
  for (auto& strategy : preset.strategies()) {
    if (config.is_enabled(RuleKind::Strategy, strategy->name())) out.register_strategy(strategy);
  }
  return out;
}

boost::asio::awaitable<HarnessRegistry> enabled_rules(const std::string& preset, const HarnessConfigHandle& config) {
  const HarnessRegistry full = registry_for_agent_class(preset);
  auto enabled = co_await config->read();
  co_return filter_registry(full, *enabled);
}

}  // namespace morva::server
