// The harness configuration as the harness routes show and switch it, and
// their fixed answers (versions, efficacy).
//
// Pure functions over a HarnessConfig the caller holds locked: the reading
// answer under the read lock, the switch and its answer under the write lock.
#pragma once

#include <string>

#include "morva/model/json.h"
#include "ingest/harness_config.h"

namespace morva::server {

// One switch request: what the body gave, with the defaults "", "", true.
struct HarnessSwitch {
  std::string type;
  std::string id;
  bool enabled = true;
};

HarnessSwitch harness_switch_from_body(const Json& body);

// The 12-key view: the live lists and counts, the preset, the dry-run flag,
// the three rule catalogues and the version.
Json harness_config_json(const HarnessConfig& config);

// Applies one switch ("observer", "detector", "strategy" or "intervention",
// matched byte for byte; any other type changes nothing, and so does switching
// on a name outside the rule catalogue) and answers the configuration as it
// now stands with the effective request, echoed as it came.
Json apply_harness_switch(HarnessConfig& config, const HarnessSwitch& request);

Json harness_versions();
Json detector_efficacy();
Json strategy_efficacy();

}  // namespace morva::server
