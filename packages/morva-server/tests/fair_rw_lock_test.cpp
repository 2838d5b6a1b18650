#include "session/fair_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morva::server {
namespace {

namespace asio = boost::asio;

// Drives arrivals on one single-threaded io_context so their order is exact,
// and lets the test release holders one batch at a time.
class LockScenario {
 public:
  // Queues one acquisition ('R' or 'W'); it joins the holders once granted.
  void arrive(char mode) {
    const int index = static_cast<int>(modes_.size());
    modes_.push_back(mode);
    asio::co_spawn(
        io_,
        [this, mode, index]() -> asio::awaitable<void> {
          if (mode == 'W') {
            co_await lock_.async_lock();
          } else {
            co_await lock_.async_lock_shared();
          }
          holders_.push_back(index);
        },
        asio::detached);
    poll();
  }

  // Runs whatever is ready (poll() alone stops for good once out of work).
  void poll() {
    io_.restart();
    io_.poll();
  }

  std::vector<int> holders() const { return holders_; }

  // Releases every current holder and lets the queue move on.
  void release_all() {
    for (int index : holders_) {
      if (modes_[index] == 'W') {
        lock_.unlock();
      } else {
        lock_.unlock_shared();
      }
    }
    holders_.clear();
    poll();
  }

  FairRwLock& lock() { return lock_; }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  FairRwLock lock_;
  std::vector<char> modes_;
  std::vector<int> holders_;
};

TEST(FairRwLock, AdmitsWaitersInArrivalOrder) {
  struct Case {
    const char* name;
    std::string arrivals;
    std::vector<std::vector<int>> batches;  // who holds the lock after each release
  };
  const Case cases[] = {
      {"readers share", "RRR", {{0, 1, 2}}},
      {"writer queued behind a reader holds back a later reader", "RWR", {{0}, {1}, {2}}},
      {"readers after a writer go in together", "WRRR", {{0}, {1, 2, 3}}},
      {"writers one at a time", "WW", {{0}, {1}}},
      {"alternating groups keep their order", "RRWRRWR", {{0, 1}, {2}, {3, 4}, {5}, {6}}},
  };
  for (const auto& c : cases) {
    LockScenario s;
    for (char mode : c.arrivals) s.arrive(mode);
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      EXPECT_EQ(s.holders(), c.batches[i]) << c.name << ", batch " << i;
      s.release_all();
    }
    EXPECT_TRUE(s.holders().empty()) << c.name;
    EXPECT_EQ(s.lock().queued(), 0u) << c.name;
  }
}

TEST(FairRwLock, TryLockDoesNotOvertakeAQueuedWriter) {
  LockScenario s;
  s.arrive('R');
  s.arrive('W');
  EXPECT_FALSE(s.lock().try_lock_shared());
  EXPECT_FALSE(s.lock().try_lock());
  s.release_all();
  EXPECT_EQ(s.holders(), std::vector<int>{1});
}

// A woken waiter that has not run yet leaves the free lock to a newcomer
// rather than idle; it is overtaken once, then the lock is granted to it.
TEST(FairRwLock, AWokenWaiterIsOvertakenAtMostOnce) {
  LockScenario s;
  s.arrive('R');
  s.arrive('W');
  s.lock().unlock_shared();  // the writer is woken, but its thread is busy
  EXPECT_TRUE(s.lock().try_lock_shared()) << "the free lock sat idle for the woken writer";
  s.poll();
  EXPECT_TRUE(s.holders() == std::vector<int>{0}) << "the writer ran beside a reader";
  // Overtaken once, the writer holds back every later arrival.
  EXPECT_FALSE(s.lock().try_lock_shared());
  EXPECT_FALSE(s.lock().try_lock());
  s.arrive('R');
  s.lock().unlock_shared();  // the newcomer leaves: the lock goes to the writer directly
  EXPECT_FALSE(s.lock().try_lock_shared());
  s.poll();
  EXPECT_EQ(s.holders(), (std::vector<int>{0, 1}));  // 0 had left already; 1 is the writer
  EXPECT_EQ(s.lock().queued(), 1u);                   // the reader that came after it
  s.lock().unlock();
  s.poll();
  EXPECT_EQ(s.lock().queued(), 0u);
  s.lock().unlock_shared();
  EXPECT_TRUE(s.lock().try_lock());
  s.lock().unlock();
}

TEST(FairRwLock, CancelledWriterLeavesTheQueueAndLetsReadersIn) {
  LockScenario s;
  s.arrive('R');
  asio::cancellation_signal cancel;
  bool writer_got_lock = false;
  bool writer_aborted = false;
  asio::co_spawn(
      s.io(),
      [&]() -> asio::awaitable<void> {
        try {
          co_await s.lock().async_lock();
          writer_got_lock = true;
        } catch (const boost::system::system_error&) {
          writer_aborted = true;
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  s.poll();
  s.arrive('R');  // index 1 in the scenario's numbering
  EXPECT_EQ(s.holders(), std::vector<int>{0});

  cancel.emit(asio::cancellation_type::terminal);
  s.poll();
  EXPECT_TRUE(writer_aborted);
  EXPECT_FALSE(writer_got_lock);
  // The reader that waited behind the writer is in now, beside the first one.
  EXPECT_EQ(s.holders(), (std::vector<int>{0, 1}));
  s.release_all();
  EXPECT_TRUE(s.lock().try_lock());
  s.lock().unlock();
}

TEST(FairRwLock, CoroutineDestroyedWhileWaitingLeavesNoStaleWaiter) {
  FairRwLock lock;
  {
    asio::io_context io;
    lock.lock_shared();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await lock.async_lock(); },
                   asio::detached);
    io.poll();
    EXPECT_EQ(lock.queued(), 1u);
  }  // the io_context goes first, with the waiting coroutine
  EXPECT_EQ(lock.queued(), 0u);
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// A parked coroutine is owned by nothing but the lock's queue; destroying its
// io_context must still destroy it (no leak), take it out of the queue, and
// give back a lock granted to it meanwhile. On a strand, as connections run.
TEST(FairRwLock, DestroyingTheIoContextEndsEveryWaiter) {
  enum class State { Parked, Woken, Granted };
  const std::pair<const char*, State> cases[] = {
      {"parked", State::Parked},
      {"woken, not yet run", State::Woken},
      {"granted after being overtaken, not yet run", State::Granted},
  };
  for (const auto& [name, state] : cases) {
    FairRwLock lock;
    std::weak_ptr<int> frame_alive;
    bool got_lock = false;
    {
      asio::io_context io;
      auto strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
      lock.lock();
      auto alive = std::make_shared<int>(0);
      frame_alive = alive;
      asio::co_spawn(
          strand,
          [&lock, &got_lock, alive]() -> asio::awaitable<void> {
            co_await lock.async_lock();
            got_lock = true;
          },
          asio::detached);
      io.restart();
      io.poll();
      ASSERT_EQ(lock.queued(), 1u) << name;
      if (state != State::Parked) {
        lock.unlock();  // wakes the writer
        ASSERT_TRUE(lock.try_lock()) << name;  // and overtakes it
      }
      if (state == State::Granted) {
        io.restart();
        io.poll();  // the writer finds the lock taken: its next turn is granted
        lock.unlock();
        EXPECT_FALSE(lock.try_lock_shared()) << name << ": the lock was not granted to the writer";
      }
    }  // the io_context goes first, with the waiting coroutine
    EXPECT_FALSE(got_lock) << name;
    EXPECT_TRUE(frame_alive.expired()) << name << ": the coroutine leaked";
    EXPECT_EQ(lock.queued(), 0u) << name;
    if (state != State::Granted) lock.unlock();  // the test's own hold
    EXPECT_TRUE(lock.try_lock()) << name << ": the lock was not given back";
    lock.unlock();
  }
}

// A waiting coroutine counts as outstanding work: run() does not return
// under it, as it would not under any pending operation.
TEST(FairRwLock, AWaitingCoroutineKeepsItsIoContextRunning) {
  FairRwLock lock;
  asio::io_context io;
  std::atomic<bool> got_lock{false};
  lock.lock();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await lock.async_lock_shared();
        got_lock = true;
        lock.unlock_shared();
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  while (lock.queued() < 1) std::this_thread::yield();
  lock.unlock();
  runner.join();
  EXPECT_TRUE(got_lock);
}

TEST(FairRwLock, BlockedThreadAndCoroutinesShareOneQueue) {
  LockScenario s;
  s.arrive('R');
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    s.lock().lock();
    writer_in = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writer_in = false;
    s.lock().unlock();
  });
  while (s.lock().queued() < 1) std::this_thread::yield();
  s.arrive('R');
  EXPECT_EQ(s.holders(), std::vector<int>{0}) << "a reader overtook the queued thread";

  s.release_all();
  // The later reader is admitted only after the thread has given the lock back.
  while (s.holders().empty()) {
    EXPECT_FALSE(writer_in && !s.holders().empty());
    s.io().restart();
    s.io().run_one_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(writer_in);
  EXPECT_EQ(s.holders(), std::vector<int>{1});
  writer.join();
  s.release_all();
}

// An acquisition of either mode, given back when dropped: a race that the
// timer wins may still have acquired the lock, and then drops it.
class Held {
 public:
  Held() = default;
  Held(FairRwLock& lock, bool write) : lock_(&lock), write_(write) {}
  Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), write_(other.write_) {}
  Held& operator=(Held&& other) noexcept {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
    write_ = other.write_;
    return *this;
  }
  ~Held() { release(); }

 private:
  void release() {
    if (!lock_) return;
    if (write_) {
      lock_->unlock();
    } else {
      lock_->unlock_shared();
    }
    lock_ = nullptr;
  }
  FairRwLock* lock_ = nullptr;
  bool write_ = false;
};

asio::awaitable<Held> acquire(FairRwLock& lock, bool write) {
  if (write) {
    co_await lock.async_lock();
  } else {
    co_await lock.async_lock_shared();
  }
  co_return Held(lock, write);
}

// Many coroutines on several threads, each on its own strand as connections
// are, with a few blocked threads besides and some waits given up on a
// timeout: a writer is always alone, and every acquisition is given back.
TEST(FairRwLock, ExcludesReadersFromWritersUnderContentionAndTimeouts) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  FairRwLock lock;
  std::atomic<int> inside_readers{0};
  std::atomic<int> inside_writers{0};
  std::atomic<int> violations{0};
  std::atomic<int> timed_out{0};
  auto enter = [&](bool write) {
    if (write) {
      if (inside_writers++ != 0 || inside_readers != 0) ++violations;
    } else {
      ++inside_readers;
      if (inside_writers != 0) ++violations;
    }
  };
  auto leave = [&](bool write) {
    if (write) {
      --inside_writers;
    } else {
      --inside_readers;
    }
  };
  constexpr int kTasks = 48;
  constexpr int kRounds = 60;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, t]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (int r = 0; r < kRounds; ++r) {
            const bool write = (t + r) % 4 == 0;
            Held held;
            // Every third task gives up after a moment (sometimes at once).
            if (t % 3 == 0) {
              timer.expires_after(std::chrono::microseconds(r % 5 == 0 ? 0 : 50));
              auto won = co_await (acquire(lock, write) || timer.async_wait(asio::use_awaitable));
              if (won.index() == 1) {
                ++timed_out;
                continue;
              }
              held = std::move(std::get<0>(won));
            } else {
              held = co_await acquire(lock, write);
            }
            enter(write);
            timer.expires_after(std::chrono::microseconds(0));
            co_await timer.async_wait(asio::use_awaitable);
            leave(write);
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        const bool write = (i + r) % 2 == 0;
        if (write) {
          lock.lock();
        } else {
          lock.lock_shared();
        }
        enter(write);
        leave(write);
        if (write) {
          lock.unlock();
        } else {
          lock.unlock_shared();
        }
      }
    });
  }
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(lock.queued(), 0u);
  EXPECT_TRUE(lock.try_lock()) << "an acquisition was never given back";
  lock.unlock();
}

// Many coroutines on several threads: a writer is always alone.
TEST(FairRwLock, ExcludesReadersFromWritersUnderContention) {
  asio::io_context io;
  auto shared = std::make_shared<RwLocked<std::vector<int>>>();
  std::atomic<int> inside_readers{0};
  std::atomic<int> inside_writers{0};
  std::atomic<int> violations{0};
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        io,
        [&, t]() -> asio::awaitable<void> {
          asio::steady_timer yield_timer(co_await asio::this_coro::executor);
          for (int r = 0; r < kRounds; ++r) {
            if ((t + r) % 4 == 0) {
              auto guard = co_await shared->write();
              if (inside_writers++ != 0 || inside_readers != 0) ++violations;
              guard->push_back(t);
              --inside_writers;
            } else {
              auto guard = co_await shared->read();
              ++inside_readers;
              if (inside_writers != 0) ++violations;
              --inside_readers;
            }
            yield_timer.expires_after(std::chrono::microseconds(0));
            co_await yield_timer.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations, 0);
  auto guard = shared->read_blocking();
  EXPECT_EQ(guard->size(), std::size_t(kTasks * kRounds / 4));
}

}  // namespace
}  // namespace morva::server
