// The reference a rule recipe is checked against: the preset's whole
// registry, filtered by the configuration.
#pragma once

#include "ingest/harness_config.h"
#include "morva/harness/registry.h"

namespace morva::server::testing {

// The rules of `preset` whose names the configuration enables (byte-exact);
// the same instances, shared. Strategies keep the preset's priority order.
HarnessRegistry filter_registry(const HarnessRegistry& preset, const HarnessConfig& config);

}  // namespace morva::server::testing
