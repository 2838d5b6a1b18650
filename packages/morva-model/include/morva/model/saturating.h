// Unsigned totals that stop at the largest value instead of wrapping round.
// A wrapped total would report a huge count as a small one (few tokens, no
// interventions), which reads as the opposite of the truth; a stuck maximum
// at least says "very many". Pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace morva {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

constexpr std::uint64_t saturating_sum(std::initializer_list<std::uint64_t> values) {
  std::uint64_t sum = 0;
  for (std::uint64_t value : values) sum = saturating_add(sum, value);
  return sum;
}

}  // namespace morva
