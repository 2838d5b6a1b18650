// Bytes of request bodies held in memory while they arrive and while their
// handlers run, in all connections together. Without a total, the caps per
// stream and per connection multiply by the connection cap, which grows with
// the descriptor limit: 60 HTTP/2 connections of 100 streams, each sending
// half of a 2 MiB body, held over a gigabyte (`bench/memory_bound.sh`).
//
// Nothing is refused for the budget: past it a connection that already holds
// body bytes reads no more of them (HTTP/1.1 waits before its next read,
// HTTP/2 keeps the flow-control window closed) until bytes are given back. A
// connection that holds nothing may always read, so a body larger than what
// is left still starts and a lone one always finishes; bodies that all wait
// for each other are ended by the body time limit, as a stalled one is. What
// the budget may be passed by is one read per connection (at most the HTTP/2
// connection window or the HTTP/1.1 read buffer).
//
// Threads: shared by connections on any threads; wakes are called on the
// thread that gives bytes back and must only post.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace morva::server {

// Well above what realistic clients post at once (hook events are a few KiB,
// the largest body a route reads is 8 MiB, so 32 of those), and low enough
// that bodies in flight stay a small part of the resident set beside the
// kept-memory budgets.
inline constexpr std::size_t kServerBodyBudget = 256 * 1024 * 1024;

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Bytes that are in memory already: always taken.
  void take(std::size_t bytes);
  void give_back(std::size_t bytes);
  // Whether a holder of `holding` bytes may read more now. When it may not,
  // `wake` is kept and called once bytes have been given back (then it must
  // ask again); a holder that may read is never kept.
  bool may_read(std::size_t holding, std::function<void()> wake);

  std::size_t held() const;
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;                        // under mutex_
  std::vector<std::function<void()>> waiting_;  // under mutex_
};

// The body bytes one request holds in the budget; given back when dropped.
class BodyLease {
 public:
  BodyLease() = default;
  explicit BodyLease(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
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
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_ = 0;
};

}  // namespace morva::server
