/*
 * Reads the calling thread's CPU clock as nanoseconds for WorkClock, giving zero when the clock
 * cannot be read.
 */
#include "base/work_clock.h"

#include <ctime>

namespace morva::server {

WorkClock::Duration WorkClock::thread_cpu_now() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return Duration::zero();
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace morva::server
