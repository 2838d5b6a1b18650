// The body budget's rules without a socket: which bodies are admitted, in
// what order, who is woken, and which admitted bodies are ended for holding
// room they do not use (at times the tests give, so nothing waits).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/body_budget.h"

namespace morva::server {
namespace {

using namespace std::chrono_literals;
using Clock = BodyBudget::Clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kLarge = 8'000'000;  // what a hostile holder declares
constexpr std::size_t kFreshSmall = 200'000;
constexpr std::size_t kFreshLarge = 2'000'000;

// One body: its lease, whether it was woken and how often it was ended.
struct Body {
  BodyLease lease;
  int woken = 0;
  int ended = 0;
};

class BodyBudgetRules : public ::testing::Test {
 public:
  // Asks for `bytes` on behalf of connection `holder`.
  Body& Ask(std::size_t bytes, int holder) {
    bodies_.push_back(std::make_unique<Body>());
    Body& body = *bodies_.back();
    body.lease = BodyLease(budget_, bytes, holders_ + holder, [&body] { ++body.woken; });
    return body;
  }
  // Admitted and read from its socket from `at` on, `sent` bytes at once.
  void Arrive(Body& body, Clock::time_point at, std::size_t sent = 0) {
    ASSERT_TRUE(body.lease.admitted());
    body.lease.start_arriving([&body] { ++body.ended; }, at);
    body.lease.received(sent, at);
  }

  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(kServerBodyBudget);
  std::vector<std::unique_ptr<Body>> bodies_;
  char holders_[300] = {};  // their addresses name the connections
};

TEST_F(BodyBudgetRules, ABodyIsAdmittedOnlyWhenWhatItDeclaresFits) {
  const std::size_t large_room = kServerBodyBudget - kSmallBodyShare;
  Body& first = Ask(large_room - kMiB, 0);
  EXPECT_TRUE(first.lease.admitted());
  EXPECT_EQ(budget_->held(), large_room - kMiB);
  // Larger ones leave the small share alone: 2 MiB does not fit in the 1 left.
  Body& second = Ask(2 * kMiB, 1);
  EXPECT_FALSE(second.lease.admitted());
  EXPECT_EQ(budget_->held(), large_room - kMiB) << "a waiting body holds nothing";
  // A small one takes from the share, though a large one waits.
  Body& small = Ask(kSmallBodyBytes, 2);
  EXPECT_TRUE(small.lease.admitted());
  // A give-back too small for the waiter wakes nobody.
  small.lease.release();
  EXPECT_EQ(second.woken, 0);
  first.lease.release();
  EXPECT_EQ(second.woken, 1);
  EXPECT_TRUE(second.lease.admitted());
  EXPECT_EQ(budget_->held(), 2 * kMiB);
  second.lease.release();
  EXPECT_EQ(budget_->held(), 0u);
  EXPECT_EQ(budget_->waiting(), 0u);
}

TEST_F(BodyBudgetRules, SmallBodiesGoFirstAndLargeOnesInTurnByConnection) {
  // Large bodies fill their share.
  const std::size_t fill = (kServerBodyBudget - kSmallBodyShare) / kLarge;
  for (std::size_t i = 0; i < fill; ++i) ASSERT_TRUE(Ask(kLarge, 100 + static_cast<int>(i)).lease.admitted());
  // One connection queues three large bodies, then another one; small ones
  // fill their share and one more waits.
  Body& a1 = Ask(kLarge, 1);
  Body& a2 = Ask(kLarge, 1);
  Body& a3 = Ask(kLarge, 1);
  Body& b1 = Ask(kLarge, 2);
  std::vector<Body*> small;
  while (budget_->waiting() == 4) small.push_back(&Ask(kSmallBodyBytes, 3));
  Body& small_waiting = *small.back();
  EXPECT_FALSE(small_waiting.lease.admitted());
  EXPECT_GT(small.size(), kSmallBodyShare / kSmallBodyBytes);

  // Room for one large body: the small one waiting is admitted first.
  bodies_[0]->lease.release();
  EXPECT_EQ(small_waiting.woken, 1);
  EXPECT_TRUE(small_waiting.lease.admitted());
  EXPECT_EQ(a1.woken, 0);
  for (Body* body : small) body->lease.release();
  // Then the large ones, a connection at a time: a1, b1, a2, a3.
  EXPECT_TRUE(a1.lease.admitted());
  EXPECT_FALSE(b1.lease.admitted());
  bodies_[1]->lease.release();
  EXPECT_TRUE(b1.lease.admitted());
  EXPECT_FALSE(a2.lease.admitted());
  bodies_[2]->lease.release();
  EXPECT_TRUE(a2.lease.admitted());
  EXPECT_FALSE(a3.lease.admitted());
  // A waiter that leaves lets the next in.
  a3.lease.release();
  EXPECT_EQ(budget_->waiting(), 0u);
}

TEST_F(BodyBudgetRules, ALargeBodyAtTheHeadIsNotPassedByALaterLargeOne) {
  const std::size_t large_room = kServerBodyBudget - kSmallBodyShare;
  Body& first = Ask(large_room - 4 * kMiB, 0);
  Body& big = Ask(8 * kMiB, 1);
  Body& later = Ask(2 * kMiB, 2);  // would fit, but waits its turn
  EXPECT_FALSE(big.lease.admitted());
  EXPECT_FALSE(later.lease.admitted());
  first.lease.release();
  EXPECT_TRUE(big.lease.admitted());
  EXPECT_TRUE(later.lease.admitted());
}

// The room a stalled body gives back goes to a fresh post, not to the next
// body of the same connection, which would hold it unused for another grace
// before it too is ended, while the fresh post waits that round.
TEST_F(BodyBudgetRules, AFreshBodyIsNotPutBehindTheBodiesOfStalledConnections) {
  budget_ = std::make_shared<BodyBudget>(40 * kMiB, 4 * kMiB);  // four 8 MB bodies, not five
  const auto t0 = Clock::now();
  Body& a1 = Ask(kLarge, 1);
  Body& b1 = Ask(kLarge, 2);
  Body& c1 = Ask(kLarge, 3);
  Body& d1 = Ask(kLarge, 4);
  for (Body* body : {&a1, &b1, &c1, &d1}) Arrive(*body, t0, kMinBodyRate);
  Body& a2 = Ask(kLarge, 1);
  Body& fresh = Ask(6 * kMiB, 5);  // fits beside the four, but waits its turn behind a2
  ASSERT_FALSE(a2.lease.admitted());
  ASSERT_FALSE(fresh.lease.admitted());

  // b1 and c1 keep sending; a1 and d1 stop, and are ended.
  const auto later = t0 + kBodyGrace + 500ms;
  for (Body* body : {&b1, &c1}) body->lease.received(2 * kMinBodyRate, later);
  budget_->end_slow_bodies(later);
  ASSERT_EQ(a1.ended + d1.ended, 2);
  ASSERT_EQ(b1.ended + c1.ended, 0);
  // Connection 4 asks again before its ended body has left, and a fresh
  // connection asks after both were ended: the fresh one goes ahead.
  Body& d2 = Ask(kLarge, 4);
  Body& later_fresh = Ask(6 * kMiB, 6);

  a1.lease.release();
  EXPECT_EQ(fresh.woken, 1);
  EXPECT_TRUE(fresh.lease.admitted()) << "the fresh body waits behind a stalled connection's";
  EXPECT_TRUE(later_fresh.lease.admitted());
  EXPECT_FALSE(a2.lease.admitted());
  // Then the stalled connections' bodies, in their turn: none is starved.
  d1.lease.release();
  EXPECT_TRUE(a2.lease.admitted());
  EXPECT_FALSE(d2.lease.admitted());
  fresh.lease.release();
  later_fresh.lease.release();
  EXPECT_TRUE(d2.lease.admitted());
  EXPECT_EQ(budget_->waiting(), 0u);
}

TEST_F(BodyBudgetRules, LeasesGiveBackWhatTheyHoldAndWhatTheyDidNotUse) {
  {
    Body& body = Ask(kLarge, 0);
    BodyLease moved = std::move(body.lease);
    EXPECT_EQ(budget_->held(), kLarge);
    moved.start_arriving([] {});
    // Whole at less than it was given (a length it did not declare).
    moved.arrived(1000);
    EXPECT_EQ(budget_->held(), 1000u);
  }
  EXPECT_EQ(budget_->held(), 0u);
  // A lease never asked, or released twice, gives nothing back.
  BodyLease none;
  none.release();
  Body& twice = Ask(100, 0);
  twice.lease.release();
  twice.lease.release();
  EXPECT_EQ(budget_->held(), 0u);
}

// The common path takes no lock: a body whole with its head, admitted while
// nobody waits, and its release. Only a body read from its socket registers
// (once) and leaves (once), so that its pace can be seen.
TEST_F(BodyBudgetRules, TheCommonPathTakesNoLock) {
  struct Case {
    std::string name;
    std::function<void(BodyBudgetRules&)> run;
    std::uint64_t locks;
  };
  const std::vector<Case> cases = {
      {"a body whole with its head", [](BodyBudgetRules& t) {
         Body& body = t.Ask(2'000, 0);
         body.lease.arrived(2'000);
         body.lease.release();
       }, 0},
      {"a lease never asked, released", [](BodyBudgetRules&) { BodyLease().release(); }, 0},
      {"a large body whole with its head", [](BodyBudgetRules& t) { t.Ask(kLarge, 0).lease.release(); }, 0},
      {"a body read from its socket", [](BodyBudgetRules& t) {
         Body& body = t.Ask(kLarge, 0);
         t.Arrive(body, Clock::now(), 1'000);
         body.lease.received(kLarge - 1'000);
         body.lease.arrived(kLarge);
         body.lease.release();
       }, 2},
      {"a looker while nobody waits", [](BodyBudgetRules& t) { t.budget_->end_slow_bodies(); }, 0},
  };
  for (const Case& c : cases) {
    budget_ = std::make_shared<BodyBudget>(kServerBodyBudget);
    c.run(*this);
    EXPECT_EQ(budget_->times_locked(), c.locks) << c.name;
    EXPECT_EQ(budget_->held(), 0u) << c.name;
  }
}

// Each holder's bytes as time goes on: read at `t` seconds after its
// admission, `bytes` arrive.
using Shape = std::function<std::size_t(int second)>;

// Hostile holders of every shape fill the budget and more wait behind them;
// a fresh small and a fresh large post must be admitted within a few rounds
// of kBodyGrace, and every holder that stopped using its room is ended.
TEST_F(BodyBudgetRules, HoldersThatDoNotUseTheirRoomGiveItUpToFreshPosts) {
  struct Case {
    std::string name;
    int connections;
    int bodies_each;
    Shape shape;
  };
  const std::vector<Case> cases = {
      // Most of a declared 8 MB, then nothing.
      {"stop", 100, 1, [](int s) { return s == 0 ? std::size_t{7'900'000} : 0; }},
      // 7 MB at once, then a byte a second.
      {"trickle", 40, 1, [](int s) { return s == 0 ? std::size_t{7'000'000} : 1; }},
      // Sent, but waiting unread: an admitted body is read as it comes, so
      // it arrives whole at once and then nothing does.
      {"unread", 100, 1, [](int s) { return s == 0 ? std::size_t{7'999'999} : 0; }},
      // Streams that send what their windows let through, then nothing.
      {"many HTTP/2 streams", 20, 100, [](int s) { return s == 0 ? std::size_t{7'900'000} : 0; }},
      // Nothing at all once admitted.
      {"silent", 60, 2, [](int) { return std::size_t{0}; }},
  };
  for (const Case& c : cases) {
    budget_ = std::make_shared<BodyBudget>(kServerBodyBudget);
    bodies_.clear();
    const auto t0 = Clock::now();
    // The clock of each admitted holder, by its index.
    std::vector<std::pair<Body*, Clock::time_point>> holders;
    for (int body = 0; body < c.bodies_each; ++body) {
      for (int connection = 0; connection < c.connections; ++connection) {
        Body& holder = Ask(kLarge, connection);
        holders.emplace_back(&holder, Clock::time_point::max());
      }
    }
    Body& fresh_small = Ask(kFreshSmall, 290);
    Body& fresh_large = Ask(kFreshLarge, 291);
    EXPECT_TRUE(fresh_small.lease.admitted()) << c.name << ": a small post waits behind large ones";

    // Time runs in steps of 100 ms: holders send as their shape says, the
    // waiters look when told, and ended ones go.
    auto now = t0;
    Clock::time_point look = t0;
    std::size_t ended = 0;
    for (; now < t0 + 60s && !fresh_large.lease.admitted(); now += 100ms) {
      for (auto& [holder, since] : holders) {
        if (!holder->lease.asked()) continue;
        if (holder->ended > 0) {
          EXPECT_EQ(holder->ended, 1) << c.name << ": ended twice";
          holder->lease.release();
          ++ended;
          continue;
        }
        if (!holder->lease.admitted()) continue;
        if (since == Clock::time_point::max()) {
          since = now;
          Arrive(*holder, now);
        }
        const auto elapsed = now - since;
        if (elapsed % 1s == 0ms) {
          holder->lease.received(c.shape(static_cast<int>(elapsed / 1s)), now);
        }
      }
      if (now >= look) look = budget_->end_slow_bodies(now);
      EXPECT_GT(look, now) << c.name;
    }
    EXPECT_TRUE(fresh_large.lease.admitted()) << c.name;
    // Admitted 200 at a time; hostile holders go a round of kBodyGrace at a
    // time, so the fresh post waits a few rounds at most, not a minute.
    EXPECT_LT(now - t0, 5s) << c.name << ": " << ended << " holders ended";
    EXPECT_GT(ended, 0u) << c.name;
  }
}

// Bodies that use their room are never ended, however long others wait;
// those that fall behind are ended all together, not one per look.
TEST_F(BodyBudgetRules, OnlyBodiesBehindTheMinimumRateAreEndedAndAllAtOnce) {
  struct Case {
    std::string name;
    std::size_t per_second;  // sent in steps of 100 ms
    bool ended;
  };
  const std::vector<Case> cases = {
      {"200 KB/s", 200'000, false},
      {"just above the minimum", kMinBodyRate + kMinBodyRate / 8, false},
      {"half the minimum", kMinBodyRate / 2, true},
      {"a byte a second", 1, true},
  };
  for (const bool someone_waits : {true, false}) {
    budget_ = std::make_shared<BodyBudget>(32 * kMiB, 4 * kMiB);
    bodies_.clear();
    const auto t0 = Clock::now();
    std::vector<Body*> subjects;
    for (std::size_t i = 0; i < cases.size() * 3; ++i) {
      subjects.push_back(&Ask(kMiB * 9 / 4, static_cast<int>(i)));
      Arrive(*subjects.back(), t0, 64 * 1024);
    }
    if (someone_waits) ASSERT_FALSE(Ask(8 * kMiB, 200).lease.admitted());
    for (auto now = t0 + 100ms; now < t0 + 10s; now += 100ms) {
      for (std::size_t i = 0; i < subjects.size(); ++i) {
        const std::size_t bytes = cases[i % cases.size()].per_second / 10;
        subjects[i]->lease.received(bytes > 0 ? bytes : (now - t0) % 1s == 0ms ? 1 : 0, now);
      }
      budget_->end_slow_bodies(now);
      // Those ended are ended by the first look that finds them behind.
      for (std::size_t i = 0; i < subjects.size(); ++i) {
        const Case& c = cases[i % cases.size()];
        if (subjects[i]->ended > 0) EXPECT_EQ(subjects[i]->ended, 1) << c.name;
      }
    }
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      const Case& c = cases[i % cases.size()];
      EXPECT_EQ(subjects[i]->ended, someone_waits && c.ended ? 1 : 0)
          << c.name << (someone_waits ? ", someone waits" : ", nobody waits");
    }
  }
}

TEST_F(BodyBudgetRules, ABodyWholeWithItsHeadIsNeverEnded) {
  budget_ = std::make_shared<BodyBudget>(4 * kMiB, kMiB);
  const auto t0 = Clock::now();
  Body& whole = Ask(2 * kMiB, 0);  // never read from a socket: its handler holds it
  Body& arrived = Ask(kMiB, 1);
  Arrive(arrived, t0, 1000);
  arrived.lease.arrived(kMiB);
  ASSERT_FALSE(Ask(2 * kMiB, 2).lease.admitted());
  budget_->end_slow_bodies(t0 + 1min);
  EXPECT_EQ(whole.ended + arrived.ended, 0);
}

}  // namespace
}  // namespace morva::server
