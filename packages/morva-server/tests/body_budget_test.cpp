// The body budget's rules without a socket: who may read past it, who is
// woken when bytes are given back, and which stalled bodies are ended to make
// room for a waiting one (at times the tests give, so nothing waits).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/body_budget.h"

namespace morva::server {
namespace {

class BodyBudgetRules : public ::testing::Test {
 protected:
  std::shared_ptr<BodyHolder> Holder() { return std::make_shared<BodyHolder>(budget_); }
  // Whether `holder` may read now; when not, `woken` tells later whether it was woken.
  bool MayRead(BodyHolder& holder, bool& woken) {
    woken = false;
    return holder.may_read([&woken] { woken = true; }).read;
  }

  std::shared_ptr<BodyBudget> budget_ = std::make_shared<BodyBudget>(100);
};

TEST_F(BodyBudgetRules, PastTheBudgetOnlyAHolderOfNothingAndTheOldestHolderRead) {
  auto oldest = Holder(), middle = Holder(), newest = Holder(), empty = Holder();
  oldest->take(20);
  middle->take(60);
  bool woken = false;
  EXPECT_TRUE(MayRead(*newest, woken)) << "under the budget";
  newest->take(40);
  EXPECT_EQ(budget_->held(), 120u);
  EXPECT_TRUE(MayRead(*oldest, woken));
  EXPECT_TRUE(MayRead(*empty, woken));
  bool middle_woken = false, newest_woken = false;
  EXPECT_FALSE(MayRead(*middle, middle_woken));
  EXPECT_FALSE(MayRead(*newest, newest_woken));

  // Bytes given back that leave the budget full, by a holder that still
  // holds some, wake nobody.
  oldest->give_back(10);
  EXPECT_FALSE(middle_woken || newest_woken);
  // The oldest holder gone, with the budget still full: the next one reads.
  oldest->give_back(10);
  EXPECT_EQ(budget_->held(), 100u);
  EXPECT_TRUE(middle_woken && newest_woken);
  EXPECT_TRUE(MayRead(*middle, woken));
  EXPECT_FALSE(MayRead(*newest, newest_woken));
  // Room again: every waiting holder is woken.
  middle->give_back(40);
  EXPECT_TRUE(newest_woken);
  EXPECT_TRUE(MayRead(*newest, woken));
}

TEST_F(BodyBudgetRules, AHolderThatGaveEverythingBackQueuesAsTheNewest) {
  auto first = Holder(), second = Holder();
  first->take(10);
  second->take(100);
  first->give_back(10);
  first->take(10);  // now behind `second`
  bool woken = false;
  EXPECT_TRUE(MayRead(*second, woken));
  EXPECT_FALSE(MayRead(*first, woken));
}

TEST_F(BodyBudgetRules, LeasesGiveBackWhatTheyHoldWhenDropped) {
  auto holder = Holder();
  {
    BodyLease lease(holder);
    lease.grow_to(70);
    lease.grow_to(50);  // a body never shrinks
    BodyLease moved = std::move(lease);
    EXPECT_EQ(budget_->held(), 70u);
  }
  EXPECT_EQ(budget_->held(), 0u);
  {
    BodyLease lease(holder);
    lease.grow_to(30);
  }
  holder.reset();
  EXPECT_EQ(budget_->held(), 0u);
}


using namespace std::chrono_literals;
using Clock = BodyBudget::Clock;

// Counts the ends the budget calls for one body.
struct Ends {
  int count = 0;
  std::function<void()> end() {
    return [this] { ++count; };
  }
};

TEST_F(BodyBudgetRules, AWaiterEndsStalledBodiesLongestStalledFirstUntilTheRestFits) {
  const auto t0 = Clock::now();
  auto first = Holder(), second = Holder(), third = Holder(), waiter = Holder();
  Ends first_ends, second_ends, third_ends;
  BodyLease a(first, first_ends.end()), b(second, second_ends.end()), c(third, third_ends.end());
  BodyLease waiting(waiter);
  a.grow_to(40, t0);
  b.grow_to(40, t0);
  c.grow_to(30, t0 + 1ms);
  b.grow_to(41, t0 + 2ms);  // b grew last
  waiting.grow_to(10, t0);
  bool woken = false;

  // Nothing has stalled yet: asked again once the first one could have.
  BodyTurn turn = waiter->may_read([&woken] { woken = true; }, t0 + 1s);
  EXPECT_FALSE(turn.read);
  EXPECT_EQ(turn.ask_again, t0 + kSlowRequest);
  EXPECT_EQ(first_ends.count + second_ends.count + third_ends.count, 0);

  // All stalled; ending the one stalled longest leaves what the rest hold
  // (121 - 40) within the budget.
  turn = waiter->may_read([&woken] { woken = true; }, t0 + kSlowRequest + 5ms);
  EXPECT_FALSE(turn.read);
  EXPECT_EQ(first_ends.count, 1);
  EXPECT_EQ(second_ends.count + third_ends.count, 0);
  // Until its bytes come back they count as freed: no further end, and
  // none twice.
  turn = waiter->may_read([&woken] { woken = true; }, t0 + 10s);
  EXPECT_EQ(first_ends.count, 1);
  EXPECT_EQ(second_ends.count + third_ends.count, 0);
  EXPECT_LE(turn.ask_again, t0 + 10s + kSlowRequest);

  a.release();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(waiter->may_read([] {}, t0 + 10s).read);
}

// A body is the subject of each case; a waiting holder asks, well after
// the subject last grew, whether it may read.
TEST_F(BodyBudgetRules, OnlyABodyItsClientStalledIsEnded) {
  struct Case {
    std::string name;
    // What happens to the subject after it grew at t0.
    std::function<void(BodyLease& subject, BodyHolder& holder, Clock::time_point t0)> then;
    bool someone_waits;
    bool ended;
    bool sent_unread = false;  // what the client sent waits unread
  };
  const std::vector<Case> cases = {
      {"stalled while another waits", [](BodyLease&, BodyHolder&, Clock::time_point) {}, true, true},
      {"stalled, nobody waits", [](BodyLease&, BodyHolder&, Clock::time_point) {}, false, false},
      {"grew again lately", [](BodyLease& s, BodyHolder&, Clock::time_point t0) { s.grow_to(61, t0 + 2500ms); },
       true, false},
      {"whole: only its handler holds it", [](BodyLease& s, BodyHolder&, Clock::time_point) { s.arrived(); }, true,
       false},
      {"withheld by its connection", [](BodyLease& s, BodyHolder&, Clock::time_point t0) { s.set_withheld(true, t0); },
       true, false},
      {"withheld until lately",
       [](BodyLease& s, BodyHolder&, Clock::time_point t0) {
         s.set_withheld(true, t0);
         s.set_withheld(false, t0 + 2500ms);
       },
       true, false},
      {"its holder waits for the budget too, its client sends nothing",
       [](BodyLease&, BodyHolder& holder, Clock::time_point t0) { EXPECT_FALSE(holder.may_read([] {}, t0 + 1s).read); },
       true, true},
      {"its holder waits, what its client sent is unread",
       [](BodyLease&, BodyHolder& holder, Clock::time_point t0) { EXPECT_FALSE(holder.may_read([] {}, t0 + 1s).read); },
       true, false, true},
  };
  for (const Case& c : cases) {
    const auto t0 = Clock::now();
    // The oldest holds bytes no stall ends, so the subject's holder is not
    // the oldest and waits when it asks.
    auto oldest = Holder(), subject_holder = Holder(), waiter = Holder();
    oldest->take(10);
    Ends ends;
    BodyLease subject(subject_holder, ends.end(), [&c] { return c.sent_unread; });
    subject.grow_to(60, t0);
    BodyLease waiting(waiter);
    waiting.grow_to(50, t0);  // the budget is full
    c.then(subject, *subject_holder, t0);
    if (c.someone_waits) {
      EXPECT_FALSE(waiter->may_read([] {}, t0 + 3s).read) << c.name;
    } else {
      EXPECT_TRUE(oldest->may_read([] {}, t0 + 3s).read) << c.name;
    }
    EXPECT_EQ(ends.count, c.ended ? 1 : 0) << c.name;
    subject.release();
    waiting.release();
    oldest->give_back(10);
    EXPECT_EQ(budget_->held(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace morva::server
