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
// its own worth, but never by more than kStepLeadMost nor by more than the
// client has been followed past its grace: a client that reads its socket
// in bursts seconds apart (curl at its --limit-rate drains its buffers so)
// stays taking while it takes at the rate on average, and a step of one
// byte buys 15 us, while a client that took a burst and then nothing is a
// client that takes nothing a few seconds later, whatever the burst was
// worth (8 MB read at once just past the grace, then nothing, buys half a
// second, not two minutes). Time in which the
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
// byte buys one byte of the reserve). A window step's lead is bounded as a
// socket step's.
//
// Where room must be made, those not taking give way in the order of what
// they took lately (`give_way_order`): the one that took less within the
// last kRecentWindow first, in shares of kGiveWayShareBytes, then the one
// that took less in all, then the one that kept up least far. What a client
// took lately, not since it came: a client that took megabytes once and
// nothing since holds, after the window, no better place than one that
// never read, and a newcomer is weighed by what it takes now beside those
// that stopped, not put behind everything they took before it came. A
// reader slower than the rate keeps its place, and a reader whose kernel
// took megabytes at once and hands them on to the client slowly (curl at
// its --limit-rate fills a 6 MB receive buffer in its first second, and its
// socket opens again only once half of it is read, ten seconds later at
// 300 kB/s) looks, between its steps, like a client that took nothing, save
// for what it took lately: its first buffers, then each of its steps, keep
// it behind clients that took less within the window.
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
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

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

// A step a client takes after its grace carries its mark past now by its
// worth at kMinTakeRate, at most this far: curl at --limit-rate 300k over
// HTTP/1.1 takes a step about every 10 s (its socket opens again once half
// of its buffer is read), and over HTTP/2 opens 3.2 MB of window at a time,
// 10.7 s apart at that rate, so each of its steps keeps it taking until the
// next with room to spare (a 1 MiB window at the least rate is 16 s), while
// a client that took a burst and stopped shows it within seconds.
inline constexpr std::chrono::seconds kStepLeadMost{16};

// What a client took lately is what it took within about this long: past a
// few of curl's steps (10 s apart at 300 kB/s), so a client that keeps
// taking always has some in it, and short beside what an attacker that took
// a burst once holds its answer for (a minute), so the burst leaves it while
// the answer is still held. Counted in kRecentBuckets slices: a slice's
// bytes leave the window together, so the window spans between
// kRecentWindow less one slice and kRecentWindow.
inline constexpr std::chrono::seconds kRecentWindow{30};
inline constexpr std::size_t kRecentBuckets = 6;

// The place of a client among those that may give way: the lesser gives way
// first.
struct GiveWayOrder {
  std::uint64_t recent_shares = 0;  // what it took within kRecentWindow, in kGiveWayShareBytes
  std::uint64_t shares = 0;         // what it took in all, in kGiveWayShareBytes
  std::chrono::steady_clock::time_point kept_up_to;
  auto operator<=>(const GiveWayOrder&) const = default;

  // What it took, without the mark.
  std::pair<std::uint64_t, std::uint64_t> took() const { return {recent_shares, shares}; }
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
    note_recent(bytes, at);
    const std::int64_t worth = credit(bytes);
    advance(mark_, worth, at + std::min(worth, lead_most(now)));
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
    note_recent(bytes, at);
    advance(mark_, credit(bytes + use_reserve(bytes)), at + std::min(credit(window), lead_most(now)));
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
  // Its place at `now` among those that may give way (see the head of this
  // file).
  GiveWayOrder give_way_order(Clock::time_point now = Clock::now()) const {
    refresh();
    return {recent_bytes(now) / kGiveWayShareBytes, taken_.load(std::memory_order_relaxed) / kGiveWayShareBytes,
            at(mark_)};
  }
  // The slice of kRecentWindow that `now` falls in: what a client took
  // lately only grows while this stays the same, and may shrink when it
  // moves on (a holder of many orders sorts them again then).
  static std::int64_t recent_slice(Clock::time_point now) { return ticks(now) / kSliceTicks; }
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
  static constexpr std::int64_t kSliceTicks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kRecentWindow).count() / kRecentBuckets;
  // A slice's count is one word: its slice number's low bits over its bytes
  // (a terabyte at most, far past what any window sees), so writers and
  // readers need no lock.
  static constexpr int kSliceBits = 24;
  static constexpr int kByteBits = 64 - kSliceBits;
  static constexpr std::uint64_t kByteMask = (std::uint64_t{1} << kByteBits) - 1;
  static constexpr std::uint64_t kSliceMask = (std::uint64_t{1} << kSliceBits) - 1;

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
  // How far past now a step taken at `now` may carry the mark: nothing
  // within the grace, then the time followed past it, up to kStepLeadMost.
  std::int64_t lead_most(Clock::time_point now) const {
    const Clock::duration past_grace = now - start_ - kTakingGrace;
    if (past_grace <= Clock::duration::zero()) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<Clock::duration>(past_grace, kStepLeadMost))
        .count();
  }
  // Counts `bytes` in the slice of `at`. A slice that holds an older one's
  // count starts again; one that holds a newer one's (a report that comes
  // late) keeps it, and the bytes count in all only.
  void note_recent(std::uint64_t bytes, std::int64_t at) {
    const std::int64_t slice = at / kSliceTicks;
    const std::uint64_t tag = static_cast<std::uint64_t>(slice) & kSliceMask;
    std::atomic<std::uint64_t>& word = recent_[static_cast<std::size_t>(slice) % kRecentBuckets];
    std::uint64_t seen = word.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t seen_tag = seen >> kByteBits;
      std::uint64_t held = 0;
      if (seen_tag == tag) {
        held = seen & kByteMask;
      } else if (((seen_tag - tag) & kSliceMask) < (kSliceMask >> 1) && seen != 0) {
        return;  // the word holds a newer slice
      }
      const std::uint64_t next = tag << kByteBits | std::min(kByteMask, held + std::min(bytes, kByteMask));
      if (word.compare_exchange_weak(seen, next, std::memory_order_relaxed)) return;
    }
  }
  // What was taken in the slices of the window that ends with `now`'s.
  std::uint64_t recent_bytes(Clock::time_point now) const {
    const std::int64_t slice = ticks(now) / kSliceTicks;
    std::uint64_t sum = 0;
    for (const std::atomic<std::uint64_t>& word : recent_) {
      const std::uint64_t seen = word.load(std::memory_order_relaxed);
      if (seen == 0) continue;
      const std::uint64_t age = (static_cast<std::uint64_t>(slice) - (seen >> kByteBits)) & kSliceMask;
      if (age < kRecentBuckets) sum += seen & kByteMask;
    }
    return sum;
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
  std::array<std::atomic<std::uint64_t>, kRecentBuckets> recent_{};  // by slice (note_recent)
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
