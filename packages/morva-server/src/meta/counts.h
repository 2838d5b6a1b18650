// Sums of per-tool counters. Counters restored from session files are taken
// as written, so a sum of them must stop at the largest value instead of
// wrapping round to a small one.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace morva::server {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - a;
  return b > room ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline std::uint64_t saturating_sum(const std::map<std::string, std::uint64_t>& counts) {
  std::uint64_t total = 0;
  for (const auto& [name, count] : counts) total = saturating_add(total, count);
  return total;
}

}  // namespace morva::server
