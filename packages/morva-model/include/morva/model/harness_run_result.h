// The result of one harness run, shared by the harness runtime, the Python
// module and the session views.
#pragma once

#include <cstdint>
#include <string>

#include "morva/model/json.h"

namespace morva {

struct HarnessRunResult {
  std::string agent_id;
  std::uint64_t observation_count = 0;   // pipeline passes of the run
  std::uint64_t detection_count = 0;     // detections summed over all passes
  std::uint64_t intervention_count = 0;  // passes that queued an intervention
  bool success = false;

  // Exactly these five members, printed sorted.
  Json to_json() const;

  bool operator==(const HarnessRunResult&) const = default;
};

}  // namespace morva
