// Whatever the map's size and bucket layout, the status counts count every
// session exactly once.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "views/analytics.h"
#include "support/map_rows.h"

namespace morva::server {
namespace {

// Statuses from a fixed pseudo-random sequence, so that the counts differ.
SessionMap make_map(std::size_t sessions) {
  SessionMap map;
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t n = 0; n < sessions; ++n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    Session session = Session::create("s-" + std::to_string(n), "task", "claude-code", "solo");
    session.status = static_cast<SessionStatus>(x % 6);
    SessionStore::put(map, std::move(session));
  }
  return map;
}

std::array<std::uint64_t, 6> plain_counts(const SessionMap& map) {
  std::array<std::uint64_t, 6> counts{};
  for (const auto& [id, session] : map) ++counts[static_cast<std::size_t>(session.status)];
  return counts;
}

TEST(StatusCounts, EverySessionOnceWhateverTheSizeAndBuckets) {
  struct Case {
    const char* name;
    std::size_t sessions;
    std::size_t erase_every;  // 0: none; else every n-th id is erased
    std::size_t rehash_to;    // 0: the map's own buckets
    float max_load;           // 0: the default
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, 0},
      {"one", 1, 0, 0, 0},
      {"below one extra chain", 127, 0, 0, 0},
      {"two chains", 128, 0, 0, 0},
      {"every chain", 1000, 0, 0, 0},
      {"many", 5000, 0, 0, 0},
      {"most erased, buckets left sparse", 5000, 1, 0, 0},
      {"far more buckets than sessions", 1000, 0, 1 << 16, 0},
      {"crowded buckets", 2000, 0, 0, 8.0f},
      {"half erased", 3000, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SessionMap map;
    if (c.max_load > 0) map.max_load_factor(c.max_load);
    for (auto& entry : make_map(c.sessions)) {
      // Moved one by one so the map's own settings apply to its buckets.
      SessionStore::put(map, std::move(entry.second));
    }
    if (c.erase_every == 1) {
      for (std::size_t n = 0; n + 10 < c.sessions; ++n) map.erase("s-" + std::to_string(n));
    } else if (c.erase_every > 1) {
      for (std::size_t n = 0; n < c.sessions; n += c.erase_every) map.erase("s-" + std::to_string(n));
    }
    if (c.rehash_to > 0) map.rehash(c.rehash_to);

    EXPECT_EQ(count_statuses(testing::rows_of(map)).by_status, plain_counts(map)) << c.name;
  }
}

}  // namespace
}  // namespace morva::server
