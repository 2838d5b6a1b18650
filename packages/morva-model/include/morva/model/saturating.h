// Unsigned totals that stop at the largest value instead of wrapping round.
// A wrapped total would report a huge count as a small one (few tokens, no
// interventions), which reads as the opposite of the truth; a stuck maximum
// at least says "very many". Pure functions.
#pragma once

#include <concepts>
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

// The saturating sum of a range of counts, or of the `.second` of each map entry.
template <typename Range>
constexpr std::uint64_t saturating_sum_of(const Range& values) {
  std::uint64_t sum = 0;
  for (const auto& value : values) {
    if constexpr (requires { value.second; }) {
      sum = saturating_add(sum, value.second);
    } else {
      sum = saturating_add(sum, value);
    }
  }
  return sum;
}

// The one checked conversion of a real to an unsigned count: `value`
// truncated toward zero and limited to 0 ... max of `Int`; NaN and every value
// below 1 give 0, +inf and values past the top give the top. (A bare cast of
// NaN, a negative or an out-of-range double is undefined behaviour.)
template <std::unsigned_integral Int>
Int saturating_cast(double value) {
  if (!(value >= 1.0)) return 0;  // NaN, negatives and fractions below one
  // max + 1 is a power of two, exact in a double (for 64 bits the max itself
  // already rounds up to it); anything at or above it does not fit.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  if (value >= kLimit) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

}  // namespace morva
