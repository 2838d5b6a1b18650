// The most text a JSON value can take when written compact, found from its
// nodes without writing it: what an answer is admitted for before it is
// built, so that a reader refused builds nothing.
#pragma once

#include <cstddef>
#include <string_view>

#include "morva/model/json.h"

namespace morva::server {

// The longest text of a JSON number ("-2.2250738585072014e-308").
inline constexpr std::size_t kNumberTextBytes = 24;

// A text written as a JSON string at its longest: a control byte as six.
inline std::size_t quoted_bound(std::string_view text) { return 6 * text.size() + 2; }

// A value's compact text at its longest, by its nodes: its texts are not read.
std::size_t compact_bound(const Json& value);

}  // namespace morva::server
