// Bytes of request bodies held in memory while they arrive and while their
// handlers run, in all connections together. Without a total, the caps per
// stream and per connection multiply by the connection cap, which grows with
// the descriptor limit: 60 HTTP/2 connections of 100 streams, each sending
// half of a 2 MiB body, held over a gigabyte (`bench/memory_bound.sh`).
//
// Admission: a body reserves the room it declares before any byte of it is
// read (its Content-Length; a body that declares none, the most its
// connection reads of one). One that does not fit waits, holding and reading
// nothing (HTTP/1.1 does not read its socket, HTTP/2 keeps its window
// closed), and is admitted as room comes back: nothing is refused for the
// budget, and nothing passes it.
//
// Small before large: a body of at most `kSmallBodyBytes` (any hook event)
// may use the whole budget, while larger ones leave `kSmallBodyShare` of it
// to the small ones, and small waiters are admitted first. Large waiters are
// admitted in turn, one connection after another and each connection's in
// order, never one past another: a large body is not starved, and a client
// that opens many waits no longer before a fresh post than one that opens one.
// A connection that had a body ended for its pace (below) has shown that its
// bodies hold room unused: its waiters go behind those of every connection
// that has not, there or to come, and are admitted once none of those waits.
// Otherwise the room its stalled bodies give back would go to its next ones,
// which would hold it unused for another grace before they too are ended,
// and a fresh post would wait that round, and one more per such body ahead.
//
// Who holds room must use it: while anyone waits, every admitted body still
// arriving that has fallen behind `kMinBodyRate` (it may go `kBodyGrace`
// without its bytes at that rate, no longer) is ended by its connection (the
// `end` its lease was given), all such together. A body is read as it comes
// once admitted, so what its client sent can never wait unread.
//
// The common path takes no lock: a body admitted while nobody waits, and its
// release while nobody waits, are one atomic operation each; only a body
// read from the socket after its head registers (and leaves) under the lock,
// so that a stall can be seen. Waiters are woken only once admitted.
//
// Threads: shared by connections on any threads. A lease is used by one
// thread at a time (its connection's strand); wakes and ends are called on
// whichever thread makes room or looks, and must only post.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace morva::server {

// Well above what realistic clients post at once (hook events are a few KiB,
// the largest body a route reads is 8 MiB, so 30 of those), and low enough
// that bodies in flight stay a small part of the resident set beside the
// kept-memory budgets.
inline constexpr std::size_t kServerBodyBudget = 256 * 1024 * 1024;
// The largest realistic hook event: a tool's output or a prompt is cut by the
// agent well below this. Bodies up to it never wait behind larger ones.
inline constexpr std::size_t kSmallBodyBytes = 256 * 1024;
// Kept for small bodies: 64 of the largest at once, far more hook posts than
// any set of agents makes side by side.
inline constexpr std::size_t kSmallBodyShare = 16 * 1024 * 1024;
// The slowest an admitted body may arrive while others wait for room. A
// client on the loopback sends its body with its head; a steady upload at
// 200 KB/s passes, a client sending a byte a second (or nothing) does not.
inline constexpr std::size_t kMinBodyRate = 64 * 1024;  // bytes per second
// How long an admitted body may go without its bytes at that rate: from its
// admission to its first bytes, and at any time after. The hook gives up on a
// post after 5 s, and holders that stop are ended a round at a time, each
// round lasting about this long.
inline constexpr std::chrono::milliseconds kBodyGrace{1000};

// The refusal's text for a body ended by that rule: unlike a body that ran
// out of the time limit, its client can do better by sending faster.
std::string slow_body_message();

class BodyLease;

class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `small_share` is kept for small bodies; a budget too small to hold it
  // (tests) keeps a quarter of itself.
  explicit BodyBudget(std::size_t limit, std::size_t small_share = kSmallBodyShare);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }
  // Bodies waiting for room.
  std::size_t waiting() const { return small_waiting_.load() + large_waiting_.load(); }

  // How often the lock was taken: the common path takes it never (tests,
  // benches).
  std::uint64_t times_locked() const { return times_locked_.load(std::memory_order_relaxed); }

  // While anyone waits: ends every admitted body still arriving that has
  // fallen behind the minimum rate. Says when to look again (a body may fall
  // behind meanwhile); max when nobody waits. Called by waiters as they are
  // told to.
  Clock::time_point end_slow_bodies(Clock::time_point now = Clock::now());

 private:
  friend class BodyLease;
  struct Claim;
  using ClaimPtr = std::shared_ptr<Claim>;
  // A connection's large claims, in order.
  struct LargeTurn {
    const void* holder;
    std::deque<ClaimPtr> claims;
    bool stalled = false;  // the connection had a body ended for its pace
  };

  std::unique_lock<std::mutex> take_lock() const {
    times_locked_.fetch_add(1, std::memory_order_relaxed);
    return std::unique_lock(mutex_);
  }
  // Adds `bytes` when what is held stays within `cap`.
  bool try_take(std::size_t bytes, std::size_t cap);
  // The most large bodies may hold together.
  std::size_t large_cap() const { return limit_ - small_share_; }
  bool is_small(std::size_t bytes) const { return bytes <= kSmallBodyBytes; }
  // Admitted at once when it fits and no body of its lane (or, for a large
  // one, any) waits; else queued under the lock.
  void ask(const ClaimPtr& claim);
  void give_back(std::size_t bytes);
  // Under mutex_: admits waiters as room allows, small first; their wakes go
  // to `woken`, to be called without the lock.
  void admit_waiting_locked(std::vector<std::function<void()>>& woken);
  bool admit_locked(Claim& claim, std::size_t cap, std::vector<std::function<void()>>& woken);
  void forget_waiting_locked(const ClaimPtr& claim);
  // Under mutex_: puts `turn` in its place, behind the turns of its kind:
  // those of connections with a body ended for its pace come last.
  void queue_turn_locked(LargeTurn turn);
  // Under mutex_: a body of `holder` is ended for its pace; its turn, if
  // it has one, goes behind every other connection's.
  void mark_stalled_locked(const void* holder);
  // Under mutex_: an ended claim leaves the arriving bodies.
  void leave_arriving_locked(Claim& claim);

  const std::size_t limit_;
  const std::size_t small_share_;
  std::atomic<std::size_t> held_{0};
  // Claims queued: while both are 0, asking and giving back need no lock.
  std::atomic<std::size_t> small_waiting_{0};
  std::atomic<std::size_t> large_waiting_{0};
  mutable std::atomic<std::uint64_t> times_locked_{0};
  mutable std::mutex mutex_;
  std::deque<ClaimPtr> small_queue_;          // under mutex_
  std::deque<LargeTurn> large_turns_;         // under mutex_: one per connection, in turn, stalled last
  // Under mutex_: per connection, its bodies ended for their pace that have
  // not left yet: a claim it queues meanwhile starts behind.
  std::unordered_map<const void*, std::size_t> ending_;
  std::list<ClaimPtr> arriving_;              // under mutex_: admitted, still read from their socket
  Clock::time_point next_look_ = Clock::time_point::min();  // under mutex_: none falls behind before
};

// The room one request body holds, from its admission until dropped.
class BodyLease {
 public:
  using Clock = BodyBudget::Clock;

  BodyLease() = default;
  // Asks `budget` for `bytes` of room, on behalf of the connection `holder`
  // (large bodies are admitted a connection at a time, in turn). When it does
  // not fit now, `wake` is called once it is admitted (from any thread).
  BodyLease(std::shared_ptr<BodyBudget> budget, std::size_t bytes, const void* holder,
            std::function<void()> wake = {});
  BodyLease(BodyLease&& other) noexcept = default;
  BodyLease& operator=(BodyLease&& other) noexcept;
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  ~BodyLease() { release(); }

  // A lease was asked for (admitted or waiting).
  bool asked() const { return claim_ != nullptr; }
  bool admitted() const;
  // The room reserved once admitted.
  std::size_t bytes() const;

  // The body is read from the socket from now on: `end` (called at most once,
  // from any thread) ends it should it fall behind the minimum rate while
  // others wait. Not needed for a body that came whole with its head.
  void start_arriving(std::function<void()> end, Clock::time_point now = Clock::now());
  // `bytes` more of the body were read (no lock).
  void received(std::size_t bytes, Clock::time_point now = Clock::now());
  // The body is whole: only its handler holds it now, which no stall ends.
  // Room reserved beyond `size` (a body that declared no length) goes back.
  void arrived(std::size_t size);
  // Gives back the room, or leaves the queue.
  void release();

 private:
  std::shared_ptr<BodyBudget> budget_;
  BodyBudget::ClaimPtr claim_;
};

}  // namespace morva::server
