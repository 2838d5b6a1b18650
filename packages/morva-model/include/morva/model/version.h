// The system's version, as the Python module and the status routes report it.
#pragma once

#include <string_view>

namespace morva {

inline constexpr std::string_view kVersion = "0.3.0";

}  // namespace morva
