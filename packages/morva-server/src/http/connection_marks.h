// What the server reads of a connection when it must make room at its
// connection cap: since when the connection has been idle (it holds no
// request and nothing of an answer waits to be written: closing it loses
// nothing), since when its answers have waited on its client (which does
// not take them), since when a request of its has been arriving (closing it
// loses only a request its client is slow to send), and since when it has
// been a stream (an event stream or a WebSocket, which ends only when its
// client goes, unlike a request, which ends within the time limits).
//
// Threads: set and cleared on the connection's strand, read from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

namespace morva::server {

// A request whose body has been arriving this long since its admission is
// stalled: at the connection cap it may be closed to make room (a body that
// holds room of the body budget without using it is ended sooner, by the
// budget's own rule: body_budget.h). The hook gives up on a post after 5 s,
// so a full server must free room well within that; a client on the
// loopback sends a body with its head, so one still arriving after this
// long is stalled, while a request younger than it is never the one closed.
// Answers that have waited on their client this long make their connection
// as good as idle.
inline constexpr std::chrono::milliseconds kSlowRequest{2000};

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
  // Set while a request's body is still arriving, from its admission by the
  // body budget on (HTTP/2: while every open stream is such a request and no
  // answer waits to be written, from the oldest admission). A wait for room
  // does not count: it is the server's, not the client's.
  TimeMark request;
  // Set while an answer waits on the client (HTTP/2: its flow-control
  // window is closed, or a write of the connection's is not taken), from
  // when it began to wait.
  TimeMark answer_blocked;
  // Set once the connection is a stream (HTTP/2: while its open streams are
  // all event streams).
  TimeMark stream;
};

}  // namespace morva::server
