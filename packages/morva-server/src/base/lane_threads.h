// Threads of their own, each running a loop of its own, for work that holds
// a thread for long (a large batch): the system's scheduler then shares the
// cores between that work and the server's workers, so a request finds a
// worker at once however many such runs go on, and a run stays on its one
// thread from start to end, with its caches and its allocator's arena,
// instead of resuming on whichever worker comes free.
//
// Threads: built, stopped and destroyed by one thread that is none of its
// own; the executors are used from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace morva::server {

class LaneThreads {
 public:
  explicit LaneThreads(std::size_t count);
  LaneThreads(const LaneThreads&) = delete;
  LaneThreads& operator=(const LaneThreads&) = delete;
  ~LaneThreads() { stop(); }

  // One executor per thread, in a fixed order.
  std::vector<boost::asio::any_io_executor> executors() const;

  // Lets each thread finish what it runs now, joins it, and destroys what
  // its loop still holds (coroutines that never ended). Call after nothing
  // can post new work here; idempotent.
  void stop();

 private:
  struct Lane {
    boost::asio::io_context loop{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy =
        boost::asio::make_work_guard(loop);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace morva::server
