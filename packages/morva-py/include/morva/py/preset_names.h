// The preset texts a Python caller may give: each preset's own name and twelve
// short aliases, in any letter case. Pure functions.
#pragma once

#include <string_view>

#include "morva/harness/preset.h"

namespace morva::py {

// The Unicode full lower-case form of `text` matched exactly against the names
// and aliases; anything else, the empty text included, is solo. Never fails.
Preset parse_preset(std::string_view text);

}  // namespace morva::py
