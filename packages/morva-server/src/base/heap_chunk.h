// What glibc's malloc takes for one allocation: the unit every estimate of
// heap in the server counts in (kept events, parse reservations).
#pragma once

#include <cstdint>

namespace morva::server {

// glibc's chunk for a request of `size` bytes: its size word added, rounded
// up to 16, at least 32.
constexpr std::uint64_t heap_chunk(std::uint64_t size) {
  const std::uint64_t rounded = (size + 8 + 15) / 16 * 16;
  return rounded < 32 ? 32 : rounded;
}

// What a node of a std::map or std::set holds beside its value: its links
// and colour.
inline constexpr std::uint64_t kTreeNodeLinks = 32;

}  // namespace morva::server
