// The heads budget without a socket: a connection's allowance first, then
// the total, never passed; wants granted in the order they came; a head
// whose request waits on its client ended for room once stalled, the one
// waiting longest first and no more than the room wanted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/head_budget.h"

namespace morva::server {
namespace {

using namespace std::chrono_literals;
using Clock = HeadBudget::Clock;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kLimit = kMinHeadBudget;  // 512 KiB
constexpr std::chrono::milliseconds kStall{2000};

class HeadBudgetTest : public ::testing::Test {
 protected:
  std::shared_ptr<HeadAccount> Account(std::size_t allowance = 0) {
    return std::make_shared<HeadAccount>(budget_, allowance);
  }

  std::shared_ptr<HeadBudget> budget_ = std::make_shared<HeadBudget>(kLimit, kStall);
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(HeadBudgetTest, AHeadUsesItsConnectionsAllowanceBeforeTheTotal) {
  auto account = Account(10 * kKiB);
  HeadLease first(account);
  HeadLease second(account);
  EXPECT_TRUE(first.hold(8 * kKiB, {}).taken);
  EXPECT_EQ(budget_->held(), 0u);
  // 2 KiB of the allowance are left, the rest comes from the total.
  EXPECT_TRUE(second.hold(5 * kKiB, {}).taken);
  EXPECT_EQ(budget_->held(), 3 * kKiB);
  EXPECT_EQ(second.bytes(), 5 * kKiB);
  first.release();
  EXPECT_EQ(account->allowance_left(), 8 * kKiB);
  second.shrink_to(1 * kKiB);
  EXPECT_EQ(budget_->held(), 0u);
  second.release();
  EXPECT_EQ(account->allowance_left(), 10 * kKiB);
}

TEST_F(HeadBudgetTest, WantsPastTheTotalWaitAndAreGrantedInTheOrderTheyCame) {
  HeadLease a(Account()), b(Account()), c(Account()), d(Account());
  std::vector<std::string> woken;
  ASSERT_TRUE(a.hold(400 * kKiB, [&] { woken.push_back("a"); }).taken);
  EXPECT_FALSE(b.hold(200 * kKiB, [&] { woken.push_back("b"); }).taken);
  EXPECT_FALSE(c.hold(20 * kKiB, [&] { woken.push_back("c"); }).taken);
  // It would fit, but may not pass the wants that wait.
  EXPECT_FALSE(d.try_hold(10 * kKiB));
  EXPECT_EQ(budget_->held(), 400 * kKiB);

  a.release();
  EXPECT_EQ(woken, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(budget_->held(), 220 * kKiB);
  // Granted: asking again finds it held.
  EXPECT_TRUE(b.hold(200 * kKiB, {}).taken);
  EXPECT_TRUE(d.try_hold(10 * kKiB));
  EXPECT_LE(budget_->peak(), kLimit);
}

TEST_F(HeadBudgetTest, AWaitingHeadThatGoesAwayIsNeitherWokenNorGranted) {
  HeadLease a(Account());
  ASSERT_TRUE(a.hold(500 * kKiB, {}).taken);
  bool woken = false;
  {
    HeadLease gone(Account());
    EXPECT_FALSE(gone.hold(100 * kKiB, [&] { woken = true; }).taken);
  }
  a.release();
  EXPECT_FALSE(woken);
  EXPECT_EQ(budget_->held(), 0u);
}

struct Held {
  std::size_t kib;
  std::optional<std::chrono::milliseconds> awaiting_since;  // before the want; none: its handler runs
};

struct StallCase {
  const char* name;
  std::vector<Held> heads;
  std::size_t want_kib;
  bool taken;
  std::set<std::size_t> ended;  // indexes into heads
  // When to ask again, from now; none: only the grant will tell.
  std::optional<std::chrono::milliseconds> ask_again_in;
};

TEST_F(HeadBudgetTest, StalledHeadsAreEndedForRoomLongestWaitingFirstAndNoMore) {
  const std::vector<StallCase> cases = {
      {"room enough: nothing ended", {{100, 5000ms}}, 200, true, {}, std::nullopt},
      {"none stalled yet: ask again when the oldest will be", {{400, 1000ms}}, 200, false, {}, 1000ms},
      {"the longest waiting, and only as many as the want needs",
       {{200, 4000ms}, {200, 5000ms}, {100, 3000ms}}, 200, false, {1}, std::nullopt},
      {"a head whose handler runs is never ended", {{400, std::nullopt}, {100, 3000ms}}, 100, false, {1},
       std::nullopt},
      {"short even after every stalled one: look again a stall period on",
       {{350, std::nullopt}, {100, 3000ms}}, 300, false, {1}, kStall},
  };
  for (const StallCase& c : cases) {
    auto budget = std::make_shared<HeadBudget>(kLimit, kStall);
    const Clock::time_point now = t0_ + 10s;
    std::vector<std::unique_ptr<HeadLease>> heads;
    std::set<std::size_t> ended;
    for (std::size_t i = 0; i < c.heads.size(); ++i) {
      heads.push_back(std::make_unique<HeadLease>(std::make_shared<HeadAccount>(budget, 0)));
      ASSERT_TRUE(heads.back()->hold(c.heads[i].kib * kKiB, {}).taken) << c.name;
      if (c.heads[i].awaiting_since) {
        heads.back()->await_client([&ended, i] { ended.insert(i); }, now - *c.heads[i].awaiting_since);
      }
    }
    HeadLease want(std::make_shared<HeadAccount>(budget, 0));
    bool granted = false;
    const HeadTurn turn = want.hold(c.want_kib * kKiB, [&] { granted = true; }, now);
    EXPECT_EQ(turn.taken, c.taken) << c.name;
    EXPECT_EQ(ended, c.ended) << c.name;
    if (!c.taken) {
      EXPECT_EQ(turn.ask_again, c.ask_again_in ? now + *c.ask_again_in : Clock::time_point::max()) << c.name;
    }
    // Asking again before the ended heads are gone ends no more of them.
    want.hold(c.want_kib * kKiB, [&] { granted = true; }, now + 1ms);
    EXPECT_EQ(ended, c.ended) << c.name;
    // Once they are gone the want is granted, if it then fits.
    for (std::size_t i : c.ended) heads[i]->release();
    if (!c.taken && c.ended.size() > 0 && !c.ask_again_in) EXPECT_TRUE(granted) << c.name;
    EXPECT_LE(budget->peak(), kLimit) << c.name;
  }
}

TEST_F(HeadBudgetTest, ARefusedHeadEndsStalledOnesSoThatTheNextFits) {
  HeadLease stalled(Account());
  ASSERT_TRUE(stalled.hold(500 * kKiB, {}).taken);
  bool ended = false;
  stalled.await_client([&] { ended = true; }, t0_);
  HeadLease refused(Account());
  EXPECT_FALSE(refused.try_hold(100 * kKiB, t0_ + kStall));
  EXPECT_TRUE(ended);
  EXPECT_EQ(refused.bytes(), 0u);
  stalled.release();
  HeadLease next(Account());
  EXPECT_TRUE(next.try_hold(100 * kKiB, t0_ + kStall));
}

TEST_F(HeadBudgetTest, AHeadWhoseRequestStoppedWaitingOnItsClientIsNotEnded) {
  HeadLease head(Account());
  ASSERT_TRUE(head.hold(500 * kKiB, {}).taken);
  bool ended = false;
  head.await_client([&] { ended = true; }, t0_);
  head.stop_awaiting();  // its body came: its handler runs
  HeadLease want(Account());
  EXPECT_FALSE(want.hold(100 * kKiB, {}, t0_ + 10s).taken);
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace morva::server
