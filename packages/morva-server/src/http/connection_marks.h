// What the server reads of a connection when it must make room at its
// connection cap: since when the connection has been idle (it holds no
// request and nothing of an answer waits to be written: closing it loses
// nothing), since when a request of its has been arriving (closing it loses
// only a request its client is slow to send), and since when it has been a
// stream (an event stream or a WebSocket, which ends only when its client
// goes, unlike a request, which ends within the time limits).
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
  // Replaces the time: for a mark whose start is older than the moment it is set.
  void set_at(Clock::time_point at) {
    ticks_.store(std::max<Clock::rep>(1, at.time_since_epoch().count()), std::memory_order_relaxed);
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
  // and while no stream is open and no answer waits to be written (HTTP/2).
  // Half a head counts as none.
  TimeMark idle;
  // Set while a request's head is whole and its body is still arriving,
  // from the head on (HTTP/2: while every open stream is such a request and
  // no answer waits to be written, from the oldest stream's start).
  TimeMark request;
  // Set once the connection is a stream (HTTP/2: while its open streams are
  // all event streams).
  TimeMark stream;
};

}  // namespace morva::server
