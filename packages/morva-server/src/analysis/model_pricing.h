// The fixed price table that turns a session's token totals into dollars.
// Pure; no state, no failure.
#pragma once

#include <string>
#include <string_view>

namespace morva::server {

struct ModelPrice {
  std::string family;   // display name of the matching row, e.g. "Claude Sonnet"
  double input = 0.0;   // US dollars per input token
  double output = 0.0;  // US dollars per output token
};

// The first row whose text occurs anywhere in the fully lower-cased `model`;
// the "unknown (using default)" row when none does.
ModelPrice model_pricing(std::string_view model);

}  // namespace morva::server
