/*
 * Reports whole seconds since the first uptime query, fixing the start on that first call, and
 * answers 0 if the clock ran backward.
 */
#include "morva/server/health_counters.h"

namespace morva::server {

std::uint64_t HealthCounters::uptime_secs() {
  std::call_once(started_once_, [this] { started_ = now_(); });
  auto elapsed = now_() - started_;
  if (elapsed < Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace morva::server
