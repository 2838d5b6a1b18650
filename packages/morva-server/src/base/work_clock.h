// The CPU time a coroutine spends on its own work, read from the clock of
// the thread it runs on: time it waits (for a lock, for a thread) is not its
// work, and a thread's clock does not run while the thread waits.
//
// A coroutine may resume on another thread; a reading on another thread
// than the last one counts nothing for the stretch between them, and one on
// the same thread after a suspension counts the work of whatever ran there
// meanwhile: the clock errs by at most the stretch between two readings.
//
// Threads: one coroutine's, one reading at a time.
#pragma once

#include <chrono>
#include <thread>

namespace morva::server {

class WorkClock {
 public:
  using Duration = std::chrono::nanoseconds;

  WorkClock() { restart(); }

  // Adds the work since the last reading, and returns all since the start.
  Duration read() {
    const Duration now = thread_cpu_now();
    const std::thread::id thread = std::this_thread::get_id();
    if (thread == thread_ && now > last_) spent_ += now - last_;
    thread_ = thread;
    last_ = now;
    return spent_;
  }
  // Counts from nothing again, from now.
  void restart() {
    spent_ = Duration::zero();
    thread_ = std::this_thread::get_id();
    last_ = thread_cpu_now();
  }

 private:
  // The calling thread's CPU time (zero where it cannot be read).
  static Duration thread_cpu_now();

  Duration spent_{};
  std::thread::id thread_;
  Duration last_{};
};

}  // namespace morva::server
