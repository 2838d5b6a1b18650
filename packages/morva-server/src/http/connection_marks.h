// What the server reads of a connection when it must make room at its
// connection cap: since when the connection has been idle (it holds no
// request: closing it loses nothing), and since when it has been a stream (an
// event stream or a WebSocket, which ends only when its client goes, unlike a
// request, which ends within the time limits).
//
// Threads: set and cleared on the connection's strand, read from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

namespace morva::server {

class TimeMark {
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
  std::atomic<Clock::rep> ticks_{0};  // 0: not set
};

struct ConnectionMarks {
  // Set while the connection waits for a request with none in progress: from
  // accept until a request head is whole, again after each answer (HTTP/1.1),
  // and while no stream is open (HTTP/2). Half a head counts as none.
  TimeMark idle;
  // Set once the connection is a stream (HTTP/2: while its open streams are
  // all event streams).
  TimeMark stream;
};

}  // namespace morva::server
