// The work clock counts what its own thread computed, not the time it waited
// nor what another thread did: a batch that waits for a lock must not yield
// for it, and one resumed on another thread must not count that thread's
// work as its own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/work_clock.h"

namespace morva::server {
namespace {

using std::chrono::milliseconds;

// Keeps the calling thread busy for `busy` of its own CPU time.
void compute_for(milliseconds busy) {
  WorkClock own;
  volatile unsigned sink = 0;
  while (own.read() < busy) {
    for (int i = 0; i < 10'000; ++i) sink = sink + static_cast<unsigned>(i);
  }
}

TEST(WorkClock, CountsItsThreadsWorkButNotItsWaitsNorAnotherThreadsWork) {
  WorkClock clock;
  compute_for(milliseconds(30));
  const auto after_work = clock.read();
  EXPECT_GE(after_work, milliseconds(30));

  // Waiting while another thread computes.
  std::promise<void> done;
  std::thread other([&] {
    compute_for(milliseconds(60));
    done.set_value();
  });
  done.get_future().wait();
  other.join();
  EXPECT_LT(clock.read() - after_work, milliseconds(20)) << "the wait is not work";

  // Read on another thread: the stretch between the threads counts nothing.
  WorkClock::Duration read_there{};
  std::thread([&] {
    compute_for(milliseconds(40));
    read_there = clock.read();
  }).join();
  EXPECT_LT(read_there - after_work, milliseconds(20));

  clock.restart();
  EXPECT_LT(clock.read(), milliseconds(5));
}

}  // namespace
}  // namespace morva::server
