// How far a client keeps up with what it is sent: the one measure that picks
// who gives way where room runs out, and when an answer is ended for taking
// nothing.
//
// Age says nothing of who holds room without using it: a reader that is
// always a little behind has a frame that started waiting before any
// newcomer's, and an answer that is long takes long however fast its client
// reads. What counts is progress, measured from the last byte the client
// took. Taking means at least kMinTakeRate: each byte taken moves the mark
// on by 1/kMinTakeRate of a second, so a client that trickles a byte a
// second falls behind as one that takes nothing does, while one that takes
// faster than the rate stays at now. What a client takes at once while it
// is followed for less than kTakingGrace (the kernel's buffers, which fill
// at once whether it reads or not) buys no time past now; later, what it
// takes at once is a step of its own, which may carry the mark past now by
// its own worth: a client that reads its socket in bursts seconds apart
// (curl at its --limit-rate drains its buffers so) stays taking while it
// takes at the rate on average, and a step of one byte buys 15 us. Time in which the
// server had nothing to send (its answer waited for a session's lock, or for
// more of a stream) is not the client's: it moves the mark on too.
//
// What the client took is what left the server's hands for the client's:
// on a socket, the bytes written less those the kernel still holds unsent
// or unacknowledged (a slow reader's socket holds megabytes and reports
// room only after a large drain, tens of seconds apart, while the client
// takes steadily). The holder of the socket gives each progress it feeds a
// probe (SocketTakeProbe), and every reading of a mark asks the probe first:
// the measure is as fresh as the judgement that reads it, not as the last
// write that completed.
//
// An HTTP/2 client is given a stream's first window at once, and takes
// bytes past it only by opening its window again, in steps of its own
// choosing (clients in use open half the window at a time, seconds apart at
// the rate). The first window, like the kernel's buffers, fills at once
// whether the client reads or not: it buys no time ahead of now, and what it
// would have bought is kept in reserve. A step shows the client took as
// much as it opens: its bytes, and as many of the reserve's, may carry the
// mark past now by up to the window, so a client that opens its window at
// the rate on average, in steps of any size up to it, stays taking between
// its steps, while one that opens a byte a second does not (a step of one
// byte buys one byte of the reserve).
//
// Where room must be made, those not taking give way in the order of what
// they took (`give_way_order`): the one that took less first, in shares of
// kGiveWayShareBytes, then the one that kept up least far. A reader slower
// than the rate keeps its place, and a reader whose kernel took megabytes at
// once and hands them on to the client slowly (curl at its --limit-rate
// fills a 6 MB receive buffer in its first second, and its socket opens
// again only once half of it is read, ten seconds later at 300 kB/s) looks,
// between its steps, like a client that took nothing, save for what it
// took: clients that took less give way before it.
//
// `taking` says only how far behind a client is now. One followed for less
// than kTakingGrace has not shown yet that it takes: its mark is its start,
// or what its first bytes bought (the kernel's buffers fill at once), so it
// cannot yet be told from one that filled them and stopped (see `started`).
// `quiet_for` says how long the client has taken nothing at all (time the
// server had nothing to send aside): what ends an answer where nobody needs
// its room, as a web server's send timeout bounds the time between two
// writes that move nothing, not the whole answer.
//
// Threads: the writer of the answer feeds the measure; anyone may read it
// (the holder that must pick a victim reads many marks without their
// locks); a probe guards what it reads with a lock of its own, taken with
// no other held inside it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include "base/ring_deque.h"

namespace morva::server {

// The least rate at which a client counts as taking: the twin of the request
// body pace rule (http/body_budget.h, kMinBodyRate).
inline constexpr std::uint64_t kMinTakeRate = 64 * 1024;  // bytes per second

// A holder that fell behind by less than this is taking: a 64 KiB frame at
// kMinTakeRate takes one second to go, and a taker is measured between
// frames, so it may look a frame behind at any moment.
inline constexpr std::chrono::seconds kTakingGrace{2};

// Clients that took within this much of each other are ordered by how far
// they kept up: a frame, a second at the least rate. Clients that take
// nothing hold the few kilobytes their buffers took, all in the first share.
inline constexpr std::uint64_t kGiveWayShareBytes = 64 * 1024;

// The place of a client among those that may give way: the lesser gives way
// first.
struct GiveWayOrder {
  std::uint64_t shares = 0;  // what it took, in kGiveWayShareBytes
  std::chrono::steady_clock::time_point kept_up_to;
  auto operator<=>(const GiveWayOrder&) const = default;
};

// Reads again what a client took, from where the bytes sent to it wait, and
// tells the progresses it feeds. Any thread; costs a system call at most.
class TakeProbe {
 public:
  virtual ~TakeProbe() = default;
  virtual void refresh() = 0;
};

class TakeProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TakeProgress(Clock::time_point start = Clock::now())
      : start_(start), mark_(ticks(start)), quiet_since_(ticks(start)) {}
  TakeProgress(const TakeProgress&) = delete;
  TakeProgress& operator=(const TakeProgress&) = delete;

  // The client took `bytes` (the socket, or the client's own buffer,
  // accepted them).
  void took(std::uint64_t bytes, Clock::time_point now = Clock::now()) {
    if (bytes == 0) return;
    taken_.fetch_add(bytes, std::memory_order_relaxed);
    const std::int64_t at = ticks(now);
    const std::int64_t worth = credit(bytes);
    advance(mark_, worth, now - start_ < kTakingGrace ? at : at + worth);
    raise(quiet_since_, at);
  }
  // The client took `bytes` of a flow-control window of `window` bytes:
  // the one it was given at once (`reopened` false), or one it opened again
  // by a step of its own.
  void took_in_window(std::uint64_t bytes, std::uint64_t window, bool reopened, Clock::time_point now = Clock::now()) {
    if (bytes == 0) return;
    if (!reopened) {
      add_reserve(bytes, window);
      took(bytes, now);
      return;
    }
    taken_.fetch_add(bytes, std::memory_order_relaxed);
    const std::int64_t at = ticks(now);
    advance(mark_, credit(bytes + use_reserve(bytes)), at + credit(window));
    raise(quiet_since_, at);
  }
  // The server had nothing to send for `idle`: the client is not behind for
  // it, nor quiet.
  void server_waited(Clock::duration idle, Clock::time_point now = Clock::now()) {
    const std::int64_t by = std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count();
    advance(mark_, by, ticks(now));
    advance(quiet_since_, by, ticks(now));
  }
  // Up to when the client has kept up: now, or close to it, while it takes
  // (past now by what an opened window still covers).
  Clock::time_point kept_up_to() const {
    refresh();
    return at(mark_);
  }
  // How long the client has been behind at `now`.
  Clock::duration behind(Clock::time_point now = Clock::now()) const {
    return std::max(Clock::duration::zero(), now - kept_up_to());
  }
  bool taking(Clock::time_point now = Clock::now()) const { return behind(now) < kTakingGrace; }
  // How long, at `now`, the client has taken nothing at all.
  Clock::duration quiet_for(Clock::time_point now = Clock::now()) const {
    refresh();
    return std::max(Clock::duration::zero(), now - at(quiet_since_));
  }
  // Its place among those that may give way (see the head of this file).
  GiveWayOrder give_way_order() const {
    refresh();
    return {taken_.load(std::memory_order_relaxed) / kGiveWayShareBytes, at(mark_)};
  }
  // When the client began to be followed (the answer was made).
  Clock::time_point started() const { return start_; }

  // Where the measure is read again before each reading (null: only what
  // the writer tells it). Set by the transport that writes the answer.
  void follow_with(std::shared_ptr<TakeProbe> probe) { probe_.store(std::move(probe)); }

 private:
  static constexpr std::int64_t kTicksPerSecond = 1'000'000'000;
  // One credit at most: the bytes of about an hour at the rate, far beyond
  // any wait, and no overflow of the tick count.
  static constexpr std::uint64_t kMaxCreditBytes = kMinTakeRate * 3600;

  static std::int64_t ticks(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }
  static Clock::time_point at(const std::atomic<std::int64_t>& mark) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(mark.load(std::memory_order_relaxed))));
  }
  static std::int64_t credit(std::uint64_t bytes) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, kMaxCreditBytes) * kTicksPerSecond / kMinTakeRate);
  }
  // Moves `mark` on by `by`, never past `limit`, never back.
  static void advance(std::atomic<std::int64_t>& mark, std::int64_t by, std::int64_t limit) {
    std::int64_t seen = mark.load(std::memory_order_relaxed);
    for (;;) {
      const std::int64_t next = std::min(limit, seen + by);
      if (next <= seen) return;
      if (mark.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return;
    }
  }
  static void raise(std::atomic<std::int64_t>& mark, std::int64_t to) {
    std::int64_t seen = mark.load(std::memory_order_relaxed);
    while (seen < to && !mark.compare_exchange_weak(seen, to, std::memory_order_relaxed)) {
    }
  }
  void refresh() const {
    if (std::shared_ptr<TakeProbe> probe = probe_.load()) probe->refresh();
  }
  void add_reserve(std::uint64_t bytes, std::uint64_t most) {
    std::uint64_t seen = reserve_.load(std::memory_order_relaxed);
    while (seen < most && !reserve_.compare_exchange_weak(seen, std::min(most, seen + bytes), std::memory_order_relaxed)) {
    }
  }
  // Up to `bytes` of the reserve, taken from it.
  std::uint64_t use_reserve(std::uint64_t bytes) {
    std::uint64_t seen = reserve_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t used = std::min(seen, bytes);
      if (used == 0) return 0;
      if (reserve_.compare_exchange_weak(seen, seen - used, std::memory_order_relaxed)) return used;
    }
  }

  const Clock::time_point start_;
  std::atomic<std::int64_t> mark_;
  std::atomic<std::int64_t> quiet_since_;  // the last byte taken, moved on by the server's waits
  std::atomic<std::uint64_t> reserve_{0};  // bytes of a first window that bought no time yet
  std::atomic<std::uint64_t> taken_{0};    // every byte the client took
  std::atomic<std::shared_ptr<TakeProbe>> probe_;
};

// What a socket's client took: the bytes written to the socket less those
// its kernel still holds (unsent, or sent and not yet acknowledged), read
// when asked. The socket's output is told in order, each part with the
// progress it is for, so that on a connection that carries many answers
// (HTTP/2) each learns what its client took of its own bytes; the
// connection's own progress, if any, learns of every byte.
//
// Threads: `queued`, `written` and `detach` by the socket's owner (its
// strand); `refresh` from any thread.
class SocketTakeProbe final : public TakeProbe {
 public:
  // Parts at most: past it, a part is no one's but the connection's. Honest
  // clients send parts of kilobytes; a socket holds a few megabytes.
  static constexpr std::size_t kMaxParts = 1024;

  explicit SocketTakeProbe(int fd, std::weak_ptr<TakeProgress> whole = {}) : fd_(fd), whole_(std::move(whole)) {}

  // The next `bytes` of the output are `owner`'s (null: no answer's, as
  // framing of the connection's own), sent within a flow-control window of
  // `window` bytes (0: none), `reopened` by its client or its first
  // (TakeProgress::took_in_window).
  void queued(std::size_t bytes, const std::shared_ptr<TakeProgress>& owner, std::uint64_t window = 0,
              bool reopened = false) {
    if (bytes == 0) return;
    std::lock_guard lock(mutex_);
    queued_ += bytes;
    if (!parts_.empty() && parts_.back().key == owner.get() && parts_.back().window == window &&
        parts_.back().reopened == reopened) {
      parts_.back().end = queued_;
    } else if (parts_.size() < kMaxParts) {
      parts_.push_back({queued_, owner.get(), owner, window, reopened});
    } else {
      parts_.back() = {queued_, nullptr, {}, 0, false};
    }
  }
  // The socket accepted `bytes` more of the output.
  void written(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    written_ += bytes;
  }
  // Whether the peer has closed its end (or reset the connection) by now,
  // told from what the kernel holds unread, from any thread; a detached
  // probe's peer counts as gone. Bytes waiting unread (a pipelined request)
  // are no sign either way.
  bool peer_closed() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return true;
    char next = 0;
    const ssize_t got = ::recv(fd_, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return false;
    if (got == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
  // Before the socket closes: its number may name another socket next.
  void detach() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    parts_.clear();
  }
  void refresh() override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || written_ == taken_) return;
    std::uint64_t held = 0;
#if defined(__linux__)
    int unsent = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent < 0) return;
    held = static_cast<std::uint64_t>(unsent);
#endif
    const std::uint64_t taken = written_ - std::min(written_, held);
    if (taken <= taken_) return;
    const TakeProgress::Clock::time_point now = TakeProgress::Clock::now();
    if (auto whole = whole_.lock()) whole->took(taken - taken_, now);
    while (!parts_.empty()) {
      Part& part = parts_.front();
      const std::uint64_t to = std::min(part.end, taken);
      if (to > taken_) {
        if (auto owner = part.owner.lock()) {
          const std::uint64_t bytes = to - std::max(taken_, part_start_);
          if (part.window > 0) {
            owner->took_in_window(bytes, part.window, part.reopened, now);
          } else {
            owner->took(bytes, now);
          }
        }
      }
      if (part.end > taken) break;
      part_start_ = part.end;
      parts_.pop_front();
    }
    taken_ = taken;
  }

 private:
  struct Part {
    std::uint64_t end = 0;  // where it ends in the output
    const TakeProgress* key = nullptr;
    std::weak_ptr<TakeProgress> owner;
    std::uint64_t window = 0;
    bool reopened = false;
  };

  std::mutex mutex_;  // guards what follows
  int fd_;
  const std::weak_ptr<TakeProgress> whole_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t part_start_ = 0;  // where the first part starts
  RingDeque<Part> parts_;
};

}  // namespace morva::server
