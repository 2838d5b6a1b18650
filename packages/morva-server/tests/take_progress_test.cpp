// How far a client keeps up, measured at the least rate: a client that takes
// at or above it stays taking, one that trickles or takes nothing falls
// behind, time the server had nothing to send is forgiven, and bytes taken
// early never buy time ahead of now.
#include "base/take_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace morva::server {
namespace {

using namespace std::chrono_literals;
using Clock = TakeProgress::Clock;

// What the client did during one second of a test's clock.
struct Second {
  std::uint64_t took = 0;                    // bytes taken in it
  Clock::duration server_waited = Clock::duration::zero();  // of it, the server had nothing
};

std::vector<Second> seconds(int count, Second each) { return std::vector<Second>(static_cast<std::size_t>(count), each); }

TEST(TakeProgress, FollowsWhatTheClientTookAtTheLeastRate) {
  struct Case {
    std::string name;
    std::vector<Second> timeline;  // from the start, one entry a second
    Clock::duration behind;        // at the end of the timeline
    bool taking;
  };
  const std::vector<Case> cases = {
      {"a client taking exactly the least rate stays at now", seconds(10, {kMinTakeRate}), 0s, true},
      {"a client taking faster stays at now", seconds(10, {1024 * 1024}), 0s, true},
      {"a client taking every other second at twice the rate stays taking",
       [] {
         std::vector<Second> out;
         for (int i = 0; i < 10; ++i) out.push_back({i % 2 == 0 ? 0 : 2 * kMinTakeRate});
         return out;
       }(),
       0s, true},
      {"a client trickling a byte a second falls behind as one that takes nothing",
       seconds(10, {1}), 10s - std::chrono::duration_cast<Clock::duration>(10 * 1s / double(kMinTakeRate)), false},
      {"a client that takes nothing falls behind by all the time", seconds(10, {}), 10s, false},
      {"a client taking half the rate falls behind by half the time", seconds(10, {kMinTakeRate / 2}), 5s, false},
      {"time the server had nothing to send is forgiven", seconds(10, {0, 1s}), 0s, true},
      {"only that time is forgiven", seconds(10, {0, 400ms}), 6s, false},
      {"bytes taken at once buy no time ahead of now: a silence after them counts",
       [] {
         std::vector<Second> out = seconds(6, {});
         out.front().took = 600 * kMinTakeRate;  // ten minutes' worth
         return out;
       }(),
       5s, false},
      {"behind by less than the grace is taking", [] {
         std::vector<Second> out = seconds(5, {kMinTakeRate});
         out.push_back({});
         return out;
       }(),
       1s, true},
  };
  for (const Case& c : cases) {
    const Clock::time_point start = Clock::now() - 1h;
    TakeProgress progress(start);
    EXPECT_EQ(progress.started(), start) << c.name;
    Clock::time_point now = start;
    for (const Second& second : c.timeline) {
      now += 1s;
      if (second.took > 0) progress.took(second.took, now);
      if (second.server_waited > Clock::duration::zero()) progress.server_waited(second.server_waited, now);
      // The mark never passes the moment it is read at.
      EXPECT_LE(progress.kept_up_to(), now) << c.name;
    }
    const auto tolerance = std::chrono::duration_cast<Clock::duration>(1ms);
    EXPECT_NEAR(std::chrono::duration<double>(progress.behind(now)).count(),
                std::chrono::duration<double>(c.behind).count(), std::chrono::duration<double>(tolerance).count())
        << c.name;
    EXPECT_EQ(progress.taking(now), c.taking) << c.name;
  }
}

}  // namespace
}  // namespace morva::server
