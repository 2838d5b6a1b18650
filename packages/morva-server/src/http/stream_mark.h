// When a connection became a stream: an event stream or a WebSocket, which
// ends only when its client goes (or the server stops), unlike a request,
// which ends within the time limits. The server closes the oldest stream to
// make room at its connection cap.
//
// Threads: set and cleared on the connection's strand, read from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

namespace morva::server {

class StreamMark {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps the first time when already set.
  void set() {
    if (ticks_.load(std::memory_order_relaxed) != 0) return;
    ticks_.store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()), std::memory_order_relaxed);
  }
  void clear() { ticks_.store(0, std::memory_order_relaxed); }

  std::optional<Clock::time_point> since() const {
    const Clock::rep ticks = ticks_.load(std::memory_order_relaxed);
    if (ticks == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }

 private:
  std::atomic<Clock::rep> ticks_{0};  // 0: not a stream
};

}  // namespace morva::server
