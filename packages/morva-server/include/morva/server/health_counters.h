// The figures of the health routes: how many health calls were answered, and
// the uptime, counted from the first health or status call (readiness calls
// and start-up leave the instant unset).
//
// They belong to the loaded module, not to one server run: the Python module
// owns one set and hands it to every `serve`, so a second server in one
// process goes on counting from the first. Tests build their own with a clock
// they move instead of waiting. Thread-safe: one atomic counter and a
// once-only start instant.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace morva::server {

class HealthCounters {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit HealthCounters(Now now = &Clock::now) : now_(std::move(now)) {}

  // Counts one health call and returns the new count.
  std::uint64_t count_request() { return requests_.fetch_add(1) + 1; }
  std::uint64_t requests() const { return requests_.load(); }
  // Whole seconds since the first call of this function.
  std::uint64_t uptime_secs();

 private:
  Now now_;
  std::atomic<std::uint64_t> requests_{0};
  std::once_flag started_once_;
  Clock::time_point started_;
};

}  // namespace morva::server
