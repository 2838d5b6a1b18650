#include "views/status_counts.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace morva::server {

namespace {

// Chains walked side by side, and the fewest sessions per chain worth the
// few look-ups that start one: below that the plain walk is as fast.
constexpr std::size_t kChains = 8;
constexpr std::size_t kSessionsPerChain = 64;

using Entry = SessionMap::value_type;

}  // namespace

StatusCounts count_statuses(const SessionMap& sessions) {
  StatusCounts counts;
  if (sessions.empty()) return counts;

  // Where the chains start: the list's first entry and the first entry of one
  // bucket in each slice of the bucket table. Each start is an entry of the
  // one list, so the starts cut it into pieces that cover it exactly once: a
  // chain runs from its start to the next start it meets, or to the end.
  std::array<SessionMap::const_iterator, kChains> chains;
  std::array<const Entry*, kChains> starts{};
  std::size_t n = 0;
  chains[n] = sessions.begin();
  starts[n++] = &*sessions.begin();
  const std::size_t wanted = std::min(kChains, sessions.size() / kSessionsPerChain);
  const std::size_t buckets = sessions.bucket_count();
  for (std::size_t slice = 1; slice < wanted; ++slice) {
    for (std::size_t b = slice * buckets / wanted; b < (slice + 1) * buckets / wanted; ++b) {
      auto local = sessions.begin(b);
      if (local == sessions.end(b)) continue;
      const Entry* entry = &*local;
      bool known = false;
      for (std::size_t k = 0; k < n; ++k) known = known || starts[k] == entry;
      if (!known) {
        chains[n] = sessions.find(entry->first);
        starts[n++] = entry;
      }
      break;
    }
  }
  // A one-word filter of the starts' addresses spares most steps the
  // comparison with every start.
  const auto filter_bit = [](const Entry* entry) {
    return std::uint64_t{1} << ((reinterpret_cast<std::uintptr_t>(entry) >> 4) & 63);
  };
  std::uint64_t filter = 0;
  for (std::size_t k = 0; k < n; ++k) filter |= filter_bit(starts[k]);
  const auto is_start = [&](const Entry* entry) {
    if ((filter & filter_bit(entry)) == 0) return false;
    bool found = false;
    for (std::size_t k = 0; k < n; ++k) found = found || starts[k] == entry;
    return found;
  };

  // Advance every live chain one step per round, so their loads are in
  // flight together; a chain ends at the end of the list or another start.
  std::size_t live = n;
  while (live > 0) {
    for (std::size_t k = 0; k < live;) {
      ++counts.by_status[static_cast<std::size_t>(chains[k]->second.status)];
      ++chains[k];
      if (chains[k] == sessions.end() || is_start(&*chains[k])) {
        chains[k] = chains[--live];
      } else {
        ++k;
      }
    }
  }
  return counts;
}

}  // namespace morva::server
