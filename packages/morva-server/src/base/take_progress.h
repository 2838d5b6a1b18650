// How far a client keeps up with what it is sent: the one measure that picks
// who gives way where room runs out, and when a slow answer is ended.
//
// Age says nothing of who holds room without using it: a reader that is
// always a little behind has a frame that started waiting before any
// newcomer's, and an answer that is long takes long however fast its client
// reads. What counts is progress, measured from the last byte the client
// took. Taking means at least kMinTakeRate: each byte taken moves the mark
// on by 1/kMinTakeRate of a second, never past now, so a client that
// trickles a byte a second falls behind as one that takes nothing does,
// while one that takes faster than the rate stays at now. Time in which the
// server had nothing to send (its answer waited for a session's lock, or for
// more of a stream) is not the client's: it moves the mark on too.
//
// `taking` says only how far behind a client is now. One followed for less
// than kTakingGrace has not shown yet that it takes: its mark is its start,
// or what its first bytes bought (the kernel's buffers fill at once), so it
// cannot yet be told from one that filled them and stopped (see `started`).
//
// Threads: the writer of the answer moves the mark; anyone may read it
// (the holder that must pick a victim reads many marks without their locks).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace morva::server {

// The least rate at which a client counts as taking: the twin of the request
// body pace rule (http/body_budget.h, kMinBodyRate).
inline constexpr std::uint64_t kMinTakeRate = 64 * 1024;  // bytes per second

// A holder that fell behind by less than this is taking: a 64 KiB frame at
// kMinTakeRate takes one second to go, and a taker is measured between
// frames, so it may look a frame behind at any moment.
inline constexpr std::chrono::seconds kTakingGrace{2};

class TakeProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TakeProgress(Clock::time_point start = Clock::now()) : start_(start), mark_(ticks(start)) {}
  TakeProgress(const TakeProgress&) = delete;
  TakeProgress& operator=(const TakeProgress&) = delete;

  // The client took `bytes` (the socket, or on HTTP/2 the stream's window,
  // accepted them).
  void took(std::uint64_t bytes, Clock::time_point now = Clock::now()) {
    const std::int64_t credit =
        static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, kMaxCreditBytes) * kTicksPerSecond / kMinTakeRate);
    advance(credit, ticks(now));
  }
  // The server had nothing to send for `idle`: the client is not behind for it.
  void server_waited(Clock::duration idle, Clock::time_point now = Clock::now()) {
    advance(std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count(), ticks(now));
  }
  // Up to when the client has kept up: now, or close to it, while it takes.
  Clock::time_point kept_up_to() const {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(mark_.load(std::memory_order_relaxed))));
  }
  // How long the client has been behind at `now`.
  Clock::duration behind(Clock::time_point now = Clock::now()) const {
    return std::max(Clock::duration::zero(), now - kept_up_to());
  }
  bool taking(Clock::time_point now = Clock::now()) const { return behind(now) < kTakingGrace; }
  // When the client began to be followed (the answer was made).
  Clock::time_point started() const { return start_; }

 private:
  static constexpr std::int64_t kTicksPerSecond = 1'000'000'000;
  // One credit at most: the bytes of about an hour at the rate, far beyond
  // any wait, and no overflow of the tick count.
  static constexpr std::uint64_t kMaxCreditBytes = kMinTakeRate * 3600;

  static std::int64_t ticks(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }
  void advance(std::int64_t by, std::int64_t now) {
    std::int64_t seen = mark_.load(std::memory_order_relaxed);
    for (;;) {
      const std::int64_t next = std::min(now, seen + by);
      if (next <= seen) return;
      if (mark_.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return;
    }
  }

  const Clock::time_point start_;
  std::atomic<std::int64_t> mark_;
};

}  // namespace morva::server
