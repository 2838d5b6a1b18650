// Bytes of request bodies held in memory while they arrive and while their
// handlers run, in all connections together. Without a total, the caps per
// stream and per connection multiply by the connection cap, which grows with
// the descriptor limit: 60 HTTP/2 connections of 100 streams, each sending
// half of a 2 MiB body, held over a gigabyte (`bench/memory_bound.sh`).
//
// Nothing is refused for the budget: past it, a connection that holds body
// bytes reads no more of them (HTTP/1.1 waits before its next read, HTTP/2
// keeps the flow-control windows closed) until bytes are given back. Two
// holders always read: one that holds nothing (so a body larger than what is
// left still starts) and the one that has held bytes longest (so bodies that
// wait for each other still finish, oldest first). The budget may so be
// passed by one read per connection (at most the HTTP/2 connection window or
// the HTTP/1.1 read buffer) and by what the oldest holder's bodies hold (at
// most the per-connection body caps).
//
// A client that stops sending must not keep the others waiting: while a
// holder waits, a body still arriving that has not grown for `kSlowRequest`
// is ended by its connection (the `end` its lease was given) to make room,
// the one stalled longest first, until what the rest hold fits. A body whose
// client could not send, as the server holds back what it sent (bytes wait
// unread in the socket, or its HTTP/2 window is spent), is never stalled:
// its time runs again from the moment it may be sent once more. One whose
// holder waits while its client sends nothing more is stalled all the same.
// A waiting holder is told when to ask again, as a body may stall meanwhile.
//
// Threads: shared by connections on any threads; wakes and ends are called
// on the thread that gives bytes back or asks to read, and must only post.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "http/connection_marks.h"

namespace morva::server {

// Well above what realistic clients post at once (hook events are a few KiB,
// the largest body a route reads is 8 MiB, so 32 of those), and low enough
// that bodies in flight stay a small part of the resident set beside the
// kept-memory budgets.
inline constexpr std::size_t kServerBodyBudget = 256 * 1024 * 1024;

class BodyHolder;
class BodyLease;

// What a connection may do with the body bytes it wants to read.
struct BodyTurn {
  using Clock = std::chrono::steady_clock;
  bool read = false;
  // When it may not: the latest time to ask again (a body may have stalled
  // by then, whose end makes room); its wake may come earlier.
  Clock::time_point ask_again = Clock::time_point::max();
};

class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BodyBudget(std::size_t limit, std::chrono::milliseconds stall = kSlowRequest)
      : limit_(limit), stall_(stall) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t held() const;
  std::size_t limit() const { return limit_; }

 private:
  friend class BodyHolder;
  friend class BodyLease;

  // A body still arriving that holds bytes, and so may be ended when stalled.
  struct Arriving {
    std::size_t bytes = 0;
    Clock::time_point progress;  // it grew, or the server let it be sent again
    bool withheld = false;       // the server holds back what the client may send of it
    bool ending = false;         // its end has been called
    std::function<void()> end;
    std::function<bool()> sent_unread;  // may be empty
  };

  // Under mutex_, with holders waiting: marks the bodies to end for room
  // (their ends go to `ends`, to be called without the lock) and says when
  // another may have stalled.
  Clock::time_point end_stalled(Clock::time_point now, std::vector<std::function<void()>>& ends);
  // Under mutex_: a head's bytes given back; waiters are woken when there is room.
  void give_back_head_locked(std::size_t bytes, std::vector<std::function<void()>>& woken);

  const std::size_t limit_;
  const std::chrono::milliseconds stall_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;                                    // under mutex_
  std::uint64_t next_ticket_ = 0;                           // under mutex_
  std::set<std::uint64_t> holders_;                         // under mutex_: tickets of holders, oldest first
  std::map<BodyHolder*, std::function<void()>> waiting_;    // under mutex_: each waiting holder's wake
  std::uint64_t next_body_ = 1;                             // under mutex_
  std::map<std::uint64_t, Arriving> arriving_;              // under mutex_
};

// One connection's share of the budget: the bodies of its requests together.
class BodyHolder {
 public:
  using Clock = BodyBudget::Clock;

  explicit BodyHolder(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  ~BodyHolder();
  BodyHolder(const BodyHolder&) = delete;
  BodyHolder& operator=(const BodyHolder&) = delete;

  // Bytes that are in memory already: always taken.
  void take(std::size_t bytes);
  void give_back(std::size_t bytes);
  // Whether the connection may read more body bytes now. When it may not,
  // `wake` is kept (replacing one kept before) and called once that may have
  // changed; either way it must then ask again, by `ask_again` at the latest.
  // A holder that may read is never kept.
  BodyTurn may_read(std::function<void()> wake, Clock::time_point now = Clock::now());

 private:
  friend class BodyBudget;
  friend class BodyLease;
  // Under the budget's mutex.
  void take_locked(std::size_t bytes);
  void give_back_locked(std::size_t bytes, std::vector<std::function<void()>>& woken);

  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_ = 0;        // under the budget's mutex
  std::uint64_t ticket_ = 0;     // under the budget's mutex: set while bytes_ > 0
};

// The body bytes one request holds; given back when dropped.
class BodyLease {
 public:
  using Clock = BodyBudget::Clock;

  BodyLease() = default;
  // `end`, when given, ends the request if its body stalls while others
  // wait for room (body_budget.h); called at most once, and only while the
  // body is still arriving. `sent_unread`, when given, tells from any thread
  // whether the client has sent bytes of it that the connection has not
  // read: meanwhile the body is not stalled.
  explicit BodyLease(std::shared_ptr<BodyHolder> holder, std::function<void()> end = {},
                     std::function<bool()> sent_unread = {})
      : holder_(std::move(holder)), end_(std::move(end)), sent_unread_(std::move(sent_unread)) {}
  BodyLease(BodyLease&& other) noexcept;
  BodyLease& operator=(BodyLease&& other) noexcept;
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  ~BodyLease() { release(); }

  // A request head's bytes: counted in the budget's total, so heads and
  // bodies share one bound, but never a holder's turn to read. A connection
  // whose only bytes are its head still starts its body, as one that holds
  // nothing does, and a head never stalls.
  static BodyLease for_head(std::shared_ptr<BodyHolder> holder) {
    BodyLease lease(std::move(holder));
    lease.head_ = true;
    return lease;
  }

  // Counts the body as `bytes` long, when it has grown (at `now`).
  void grow_to(std::size_t bytes, Clock::time_point now = Clock::now());
  // The body is whole: from now on only its handler holds it, which no stall
  // ends.
  void arrived();
  // Whether the server holds back what the client may send of the body (a
  // bound of its connection's own): meanwhile it is never stalled.
  void set_withheld(bool withheld, Clock::time_point now = Clock::now());
  void release();
  std::size_t bytes() const { return bytes_; }

 private:
  // Under the budget's mutex.
  void forget_locked();

  std::shared_ptr<BodyHolder> holder_;
  std::function<void()> end_;
  std::function<bool()> sent_unread_;
  std::size_t bytes_ = 0;
  std::uint64_t body_ = 0;  // its entry among the arriving bodies, 0 for none
  bool arrived_ = false;
  bool withheld_ = false;
  bool head_ = false;  // see for_head
};

}  // namespace morva::server
