// The rule factory: the only place rules are made, by key, with their fixed
// settings. Keys match byte for byte and case-sensitively; an unknown key is
// logged at warning level under the logger "morva_harness::factory" and
// skipped, so none of these calls fails. Every call makes new instances, so
// two registries built from one preset share no running state.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morva/harness/preset.h"
#include "morva/harness/registry.h"

namespace morva {

// The logger (spdlog) the factory's warnings go to. When no logger of this
// name is registered, the warning goes to the default logger's sinks.
inline constexpr std::string_view kFactoryLogTarget = "morva_harness::factory";

// The preset's watchers, then detectors, then strategies, each in list order.
HarnessRegistry build_registry(Preset preset);

void add_watchers_by_name(HarnessRegistry& registry, std::span<const std::string_view> keys);
void add_detectors_by_name(HarnessRegistry& registry, std::span<const std::string_view> keys);
void add_strategies_by_name(HarnessRegistry& registry, std::span<const std::string_view> keys);

void add_watchers_by_name(HarnessRegistry& registry, const std::vector<std::string>& keys);
void add_detectors_by_name(HarnessRegistry& registry, const std::vector<std::string>& keys);
void add_strategies_by_name(HarnessRegistry& registry, const std::vector<std::string>& keys);

}  // namespace morva
