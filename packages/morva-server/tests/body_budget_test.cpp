// The body budget's rules without a socket: who may read past it, and who is
// woken when bytes are given back.
#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
}  // namespace morva::server
