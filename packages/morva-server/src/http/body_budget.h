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
// wait for each other still finish, oldest first; one whose client stalls is
// ended by the body time limit). The budget may so be passed by one read per
// connection (at most the HTTP/2 connection window or the HTTP/1.1 read
// buffer) and by what the oldest holder's bodies hold (at most the
// per-connection body caps).
//
// Threads: shared by connections on any threads; wakes are called on the
// thread that gives bytes back and must only post.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace morva::server {

// Well above what realistic clients post at once (hook events are a few KiB,
// the largest body a route reads is 8 MiB, so 32 of those), and low enough
// that bodies in flight stay a small part of the resident set beside the
// kept-memory budgets.
inline constexpr std::size_t kServerBodyBudget = 256 * 1024 * 1024;

class BodyHolder;

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t held() const;
  std::size_t limit() const { return limit_; }

 private:
  friend class BodyHolder;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;                        // under mutex_
  std::uint64_t next_ticket_ = 0;               // under mutex_
  std::set<std::uint64_t> holders_;             // under mutex_: tickets of holders, oldest first
  std::vector<std::function<void()>> waiting_;  // under mutex_
};

// One connection's share of the budget: the bodies of its requests together.
class BodyHolder {
 public:
  explicit BodyHolder(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  ~BodyHolder() { give_back(bytes_); }
  BodyHolder(const BodyHolder&) = delete;
  BodyHolder& operator=(const BodyHolder&) = delete;

  // Bytes that are in memory already: always taken.
  void take(std::size_t bytes);
  void give_back(std::size_t bytes);
  // Whether the connection may read more body bytes now. When it may not,
  // `wake` is kept and called once that may have changed (then it must ask
  // again); a holder that may read is never kept.
  bool may_read(std::function<void()> wake);

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_ = 0;      // under the budget's mutex
  std::uint64_t ticket_ = 0;   // under the budget's mutex: set while bytes_ > 0
};

// The body bytes one request holds; given back when dropped.
class BodyLease {
 public:
  BodyLease() = default;
  explicit BodyLease(std::shared_ptr<BodyHolder> holder) : holder_(std::move(holder)) {}
  BodyLease(BodyLease&& other) noexcept;
  BodyLease& operator=(BodyLease&& other) noexcept;
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  ~BodyLease() { release(); }

  // Counts the body as `bytes` long, when it has grown.
  void grow_to(std::size_t bytes);
  void release();
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<BodyHolder> holder_;
  std::size_t bytes_ = 0;
};

}  // namespace morva::server
