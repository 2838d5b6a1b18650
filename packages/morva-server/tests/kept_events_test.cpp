// The ring a session keeps its events in: order, wrap-around, growth, and
// that storing into a full session moves no kept event.
#include "session/kept_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ring_deque.h"
#include "kept_events_support.h"
#include "session/session_lists.h"

namespace morva::server {
namespace {

// The analysis walks read events by position and by range.
static_assert(std::random_access_iterator<RingDeque<int>::const_iterator>);
static_assert(std::random_access_iterator<KeptEvents::const_iterator>);

AgentEvent numbered(int n) { return events::OutputDelta{"a", std::to_string(n), Timestamp{n, 0}}; }
std::string text_of(const AgentEvent& event) { return event.get_if<events::OutputDelta>()->text; }

// A ring and a std::deque driven by the same pushes and pops hold the same
// items in the same order, whatever the capacity and wherever the head.
TEST(RingDeque, FollowsADequeThroughGrowthAndWrapAround) {
  struct Case {
    const char* name;
    std::size_t cap;     // items kept after the fill
    std::size_t pushes;  // items pushed in all
  };
  const Case cases[] = {
      {"never filled", 100, 5},       {"one item kept", 1, 20},
      {"first capacity exactly", 8, 30}, {"one past a power of two", 9, 100},
      {"the kept-events cap", kKeptEvents, 2500}, {"a power of two", 1024, 3000},
  };
  for (const Case& c : cases) {
    RingDeque<std::string> ring;
    std::deque<std::string> model;
    for (std::size_t i = 0; i < c.pushes; ++i) {
      ring.push_back(std::to_string(i));
      model.push_back(std::to_string(i));
      if (ring.size() > c.cap) ring.pop_front();
      if (model.size() > c.cap) model.pop_front();
      ASSERT_EQ(ring.size(), model.size()) << c.name << " after push " << i;
    }
    EXPECT_EQ(std::vector<std::string>(ring.begin(), ring.end()), std::vector<std::string>(model.begin(), model.end()))
        << c.name;
    for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(ring[i], model[i]) << c.name << " at " << i;
    EXPECT_EQ(ring.front(), model.front()) << c.name;
    EXPECT_EQ(ring.back(), model.back()) << c.name;
    EXPECT_GE(ring.capacity(), ring.size()) << c.name;
    EXPECT_LT(ring.capacity(), 2 * std::max<std::size_t>(c.cap, 8) + 1) << c.name << ": grew past its cap";
    // Copies and moves keep the order; a moved-from ring is empty and usable.
    RingDeque<std::string> copy = ring;
    RingDeque<std::string> moved = std::move(ring);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), model.begin(), model.end())) << c.name;
    EXPECT_TRUE(std::equal(moved.begin(), moved.end(), model.begin(), model.end())) << c.name;
    EXPECT_TRUE(ring.empty()) << c.name;
    ring.push_back("again");
    EXPECT_EQ(ring.front(), "again") << c.name;
  }
}

TEST(RingDeque, PopBackAndClearFromAWrappedHead) {
  RingDeque<int> ring;
  for (int i = 0; i < 8; ++i) ring.push_back(i);
  for (int i = 0; i < 5; ++i) ring.pop_front();
  for (int i = 8; i < 12; ++i) ring.push_back(i);  // wraps: slots 0..3
  EXPECT_EQ(std::vector<int>(ring.begin(), ring.end()), (std::vector<int>{5, 6, 7, 8, 9, 10, 11}));
  ring.pop_back();
  ring.pop_back();
  EXPECT_EQ(std::vector<int>(ring.begin(), ring.end()), (std::vector<int>{5, 6, 7, 8, 9}));
  EXPECT_EQ(ring.end() - ring.begin(), 5);
  EXPECT_EQ(*(ring.begin() + 3), 8);
  ring.clear();
  EXPECT_TRUE(ring.empty());
  ring.push_back(42);
  EXPECT_EQ(std::vector<int>(ring.begin(), ring.end()), std::vector<int>{42});
}

class FullSession : public ::testing::Test {
 protected:
  void Store(int n, std::optional<std::string_view> hook = std::nullopt) { store_event(session_, numbered(n), hook); }
  void Fill(int count) {
    for (int n = 1; n <= count; ++n) Store(n, "Hook" + std::to_string(n));
  }
  Session session_ = Session::create("s", "t", "claude-code", "claude-code");
};

// Storing the 1,001st event drops the first and moves no other: every kept
// event stays at the address it had.
TEST_F(FullSession, TheThousandAndFirstEventMovesNothing) {
  Fill(static_cast<int>(kKeptEvents));
  std::vector<const AgentEvent*> before;
  for (const AgentEvent& event : session_.events) before.push_back(&event);

  Store(static_cast<int>(kKeptEvents) + 1, "Last");
  ASSERT_EQ(session_.events.size(), kKeptEvents);
  for (std::size_t i = 0; i + 1 < kKeptEvents; ++i) {
    ASSERT_EQ(&session_.events[i], before[i + 1]) << "event " << i << " moved";
  }
  EXPECT_EQ(text_of(session_.events.front()), "2");
  EXPECT_EQ(text_of(session_.events.back()), std::to_string(kKeptEvents + 1));
  // Each name is still beside its own event.
  EXPECT_EQ(session_.events.hook_name(0), "Hook2");
  EXPECT_EQ(session_.events.hook_name(kKeptEvents - 1), "Last");
  EXPECT_TRUE(session_.events.every_event_named());
}

// Names stay with their events through the cap, whichever route stored
// them; "every event named" turns on again once the last unnamed event goes.
TEST_F(FullSession, NamesTravelWithTheirEvents) {
  Fill(static_cast<int>(kKeptEvents));
  Store(0);  // a single-event route: no name
  EXPECT_FALSE(session_.events.every_event_named());
  EXPECT_EQ(testing::stored_hook_names(session_.events).size(), kKeptEvents - 1);
  for (std::size_t i = 0; i < kKeptEvents; ++i) {
    const auto& name = session_.events.hook_name(i);
    if (i + 1 == kKeptEvents) {
      EXPECT_FALSE(name.has_value());
    } else {
      ASSERT_EQ(name, "Hook" + text_of(session_.events[i])) << "position " << i;
    }
  }
  for (int n = 1; n < static_cast<int>(kKeptEvents); ++n) Store(n, "Again");
  EXPECT_FALSE(session_.events.every_event_named()) << "the unnamed event is still kept";
  Store(7, "Again");
  EXPECT_TRUE(session_.events.every_event_named());
  EXPECT_EQ(session_.events.hook_name(0), "Again");
}

TEST(KeptEvents, EveryEventNamedCountsThroughEveryChange) {
  KeptEvents kept;
  EXPECT_TRUE(kept.every_event_named()) << "none kept";
  kept.push_back(numbered(1), "A");
  kept.push_back(numbered(2));
  EXPECT_FALSE(kept.every_event_named());
  kept.pop_back();
  EXPECT_TRUE(kept.every_event_named());
  kept.push_back(numbered(3));
  kept.pop_front();
  EXPECT_FALSE(kept.every_event_named());
  kept.clear();
  EXPECT_TRUE(kept.every_event_named());
  kept.push_back(numbered(4), "B");
  EXPECT_TRUE(kept.every_event_named());
  EXPECT_EQ(testing::stored_hook_names(kept), std::vector<std::string>{"B"});
}

}  // namespace
}  // namespace morva::server
