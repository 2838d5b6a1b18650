// Each lane runs its work on one thread of its own, never the caller's nor
// another lane's, and stopping ends the threads and destroys a coroutine
// still parked on a lane, so that nothing it holds outlives the server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/lane_threads.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;

// The threads a coroutine ran on across `yields` suspensions on its loop.
asio::awaitable<std::set<std::thread::id>> threads_across(int yields) {
  std::set<std::thread::id> seen{std::this_thread::get_id()};
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < yields; ++i) {
    co_await asio::post(executor, asio::use_awaitable);
    seen.insert(std::this_thread::get_id());
  }
  co_return seen;
}

TEST(LaneThreads, EachLaneRunsOnOneThreadOfItsOwn) {
  LaneThreads lanes(2);
  const auto executors = lanes.executors();
  ASSERT_EQ(executors.size(), 2u);
  std::vector<std::future<std::set<std::thread::id>>> runs;
  for (const auto& executor : executors) {
    runs.push_back(asio::co_spawn(executor, threads_across(200), asio::use_future));
  }
  const std::set<std::thread::id> first = runs[0].get();
  const std::set<std::thread::id> second = runs[1].get();
  ASSERT_EQ(first.size(), 1u) << "a lane's run stays on one thread";
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(*first.begin(), *second.begin());
  EXPECT_EQ(first.count(std::this_thread::get_id()), 0u);
}

// Marks its flag when destroyed: the frame that holds it went.
class Destroyed {
 public:
  explicit Destroyed(std::shared_ptr<std::promise<void>> gone) : gone_(std::move(gone)) {}
  Destroyed(Destroyed&& other) noexcept : gone_(std::move(other.gone_)) {}
  Destroyed(const Destroyed&) = delete;
  Destroyed& operator=(const Destroyed&) = delete;
  Destroyed& operator=(Destroyed&&) = delete;
  ~Destroyed() {
    if (gone_) gone_->set_value();
  }

 private:
  std::shared_ptr<std::promise<void>> gone_;
};

asio::awaitable<void> park_forever(std::shared_ptr<std::promise<void>> parked, Destroyed held) {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  parked->set_value();
  co_await never.async_wait(asio::use_awaitable);
}

TEST(LaneThreads, StopEndsTheThreadsAndDestroysWhatALaneStillHolds) {
  LaneThreads lanes(1);
  auto parked = std::make_shared<std::promise<void>>();
  auto gone = std::make_shared<std::promise<void>>();
  std::future<void> parked_now = parked->get_future();
  std::future<void> gone_now = gone->get_future();
  asio::co_spawn(lanes.executors().front(), park_forever(parked, Destroyed(gone)), asio::detached);
  parked_now.get();
  lanes.stop();
  EXPECT_EQ(gone_now.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the parked coroutine outlived its lane";
  lanes.stop();  // a second stop finds nothing to do
  EXPECT_TRUE(lanes.executors().empty());
}

}  // namespace
}  // namespace morva::server
