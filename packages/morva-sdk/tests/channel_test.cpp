/*
 * Drives the channel through producer and consumer coroutines on one io_context. The fixture
 * spawns tasks that write what happens into a shared log, and settle() runs them until each is
 * done or parked, so a test alternates direct calls on the ends with settles and then compares the
 * log. Items are Nudge interventions told apart by their text.
 */
#include "morva/sdk/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <string>
#include <vector>

#include "morva/model/agent_event.h"
#include "morva/model/intervention.h"

namespace morva {
namespace {

// Interventions make handy channel items: Nudge carries a text to tell them apart.
InterventionAction item(std::string text) { return actions::Nudge{std::move(text), ""}; }
// std::get throws if the item is not a Nudge.
std::string text_of(const InterventionAction& action) {
  return std::get<actions::Nudge>(action.value).message;
}

// A single-threaded executor with a few verbs: spawn tasks, let them run until
// nothing can move, and inspect what they recorded.
class ChannelTest : public ::testing::Test {
 protected:
  using Tx = Sender<InterventionAction>;
  using Rx = Receiver<InterventionAction>;

  std::pair<Tx, Rx> channel(std::size_t capacity) {
    return make_channel<InterventionAction>(io_.get_executor(), capacity);
  }

  template <class F>
  void spawn(F coroutine) {
    // Rethrowing in the completion handler lets a failing task's exception leave poll() and fail
    // the test.
    boost::asio::co_spawn(io_, std::move(coroutine), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  // Runs every task until each is done or waiting.
  void settle() {
    // An io_context stops when it runs out of work, and a stopped context must be restarted before
    // poll() runs anything again.
    io_.restart();
    // poll() never blocks, so tasks parked on a Signal's never-expiring timer stay parked and poll
    // returns.
    io_.poll();
  }

  void producer(Tx tx, std::vector<std::string> texts) {
    // The task owns tx, so its sender end is released when the task ends; each send logs "sent" or
    // "dropped".
    spawn([](Tx tx, std::vector<std::string> texts,
             std::vector<std::string>* log) -> boost::asio::awaitable<void> {
      for (auto& text : texts) {
        bool sent = co_await tx.send(item(text));
        log->push_back((sent ? "sent " : "dropped ") + text);
      }
    }(std::move(tx), std::move(texts), &log_));
  }

  void consumer(Rx* rx) {
    // Takes the receiver by pointer so the test keeps it and can inspect or release it; logs
    // "closed" once receive yields nullopt.
    spawn([](Rx* rx, std::vector<std::string>* log) -> boost::asio::awaitable<void> {
      while (auto value = co_await rx->receive()) log->push_back("got " + text_of(*value));
      log->push_back("closed");
    }(rx, &log_));
  }

  boost::asio::io_context io_;
  std::vector<std::string> log_;
};

TEST_F(ChannelTest, TrySendReportsFullAndClosed) {
  auto [tx, rx] = channel(2);
  EXPECT_EQ(tx.try_send(item("a")), TrySend::Sent);
  EXPECT_EQ(tx.try_send(item("b")), TrySend::Sent);
  EXPECT_EQ(tx.try_send(item("c")), TrySend::Full);
  EXPECT_EQ(text_of(*rx.try_receive()), "a");
  EXPECT_EQ(tx.try_send(item("d")), TrySend::Sent);
  rx.release();
  EXPECT_EQ(tx.try_send(item("e")), TrySend::Closed);
  Tx released;
  EXPECT_EQ(released.try_send(item("f")), TrySend::Closed);
}

// Capacity 3 with a drain after every second send: after i = 1 the head sits at 2, so i = 3 lands
// in slot (2 + 1) mod 3 = 0 and the ring wraps while order holds.
TEST_F(ChannelTest, KeepsOrderAcrossTheRingWrap) {
  auto [tx, rx] = channel(3);
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(tx.try_send(item(std::to_string(i))), TrySend::Sent);
    if (i % 2 == 1)
      while (auto v = rx.try_receive()) got.push_back(text_of(*v));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(rx.size(), 0u);
}

TEST_F(ChannelTest, SendWaitsForRoom) {
  auto [tx, rx] = channel(1);
  producer(std::move(tx), {"a", "b", "c"});
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"sent a"}));  // "b" waits for room
  EXPECT_EQ(text_of(*rx.try_receive()), "a");
  // Popping "a" woke the parked sender, so "b" goes in and "c" parks.
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"sent a", "sent b"}));
  consumer(&rx);
  settle();
  // Each pop frees the single slot for the parked sender; after "c" the producer ends, its sender
  // is released and the consumer sees the close.
  EXPECT_EQ(log_, (std::vector<std::string>{"sent a", "sent b", "got b", "sent c", "got c",
                                            "closed"}));
}

TEST_F(ChannelTest, ClosesOnlyWhenTheLastSenderGoes) {
  auto [tx, rx] = channel(4);
  Tx copy = tx;
  consumer(&rx);
  ASSERT_EQ(tx.try_send(item("a")), TrySend::Sent);
  tx.release();
  settle();
  // The copy is still alive, so the consumer waits after "a" instead of logging closed.
  EXPECT_EQ(log_, (std::vector<std::string>{"got a"}));
  EXPECT_FALSE(rx.senders_gone());
  ASSERT_EQ(copy.try_send(item("b")), TrySend::Sent);
  copy.release();
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(rx.size(), 1u);  // held values survive the close
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"got a", "got b", "closed"}));
}

TEST_F(ChannelTest, ReleasingTheReceiverFailsAWaitingSender) {
  auto [tx, rx] = channel(1);
  producer(std::move(tx), {"a", "b", "c"});
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"sent a"}));
  // Releasing wakes the producer: "b" fails after its wait and "c" fails at once.
  rx.release();
  settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"sent a", "dropped b", "dropped c"}));
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST_F(ChannelTest, WaitUntilFullEndsOnlyWhenASenderIsHeldUpOrOnInterrupt) {
  auto [tx, rx] = channel(2);
  bool woke = false;
  auto waiter = [&] {
    woke = false;
    spawn([](Rx* rx, bool* woke) -> boost::asio::awaitable<void> {
      co_await rx->wait_until_full();
      *woke = true;
    }(&rx, &woke));
  };
  waiter();
  Tx spare = tx;
  producer(std::move(tx), {"a", "b"});
  settle();
  EXPECT_FALSE(woke) << "full, but nobody waits for room";
  spare.release();
  settle();
  EXPECT_FALSE(woke) << "senders gone is no reason to wake";
  ASSERT_EQ(text_of(*rx.try_receive()), "a");

  // Moving a fresh receiver into rx releases the first channel's receiver.
  auto [tx2, rx2] = channel(2);
  rx = std::move(rx2);
  waiter();
  producer(std::move(tx2), {"a", "b", "c"});
  settle();
  EXPECT_TRUE(woke) << "a sender waits for room";
  EXPECT_EQ(rx.size(), 2u);

  // A condition that already holds ends the wait without parking.
  waiter();
  settle();
  EXPECT_TRUE(woke) << "still full with the sender waiting";
  // Draining wakes the producer, which puts "c" in and ends at the next settle, leaving one value,
  // so the channel is not full.
  while (rx.try_receive()) {
  }
  settle();
  waiter();
  settle();
  EXPECT_FALSE(woke);
  rx.interrupt();
  settle();
  EXPECT_TRUE(woke) << "interrupt";
  waiter();
  settle();
  EXPECT_TRUE(woke) << "interrupt is lasting";
}

}  // namespace
}  // namespace morva
