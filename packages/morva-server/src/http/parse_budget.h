// The heap that parsed request bodies hold while their requests run, in all
// connections together, reserved before the parse allocates it.
//
// A JSON body parses to many times its text (a tree node per "[]"), and the
// tree lives until its handler has stored what it keeps. Counted per request
// only, the worst case multiplies by the number of posters: 128 posters of
// 1.9 MB held 3.6 GiB at once (`bench/memory_bound.sh`). So each parse first
// reserves its worst case here, and the server holds no more than the budget
// of trees at once, whatever the number of posters.
//
// A reservation that fits goes at once, with one atomic step and no
// coroutine frame. One that does not fit waits its turn, oldest first; one
// larger than the whole budget goes alone once nothing else is reserved.
// Small ones (hook events are a few KiB) go past the queue whenever they fit,
// so a post of the hook never waits behind a hostile poster.
//
// Threads: any; a wait resumes on its own coroutine's executor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "base/channels/waker.h"

namespace morva::server {

// What parsing one byte of JSON text can take of the heap at one moment, at
// most. The worst is "[{},{},...]": a 64-byte chunk for each empty object and
// its 16-byte slot in the outer array, 48 bytes of slots while the array
// grows (the old buffer and the new one of twice its size both live): 112
// bytes for 3 of text, 37 1/3 times. Deep nesting and one-letter keys cost
// 32 times, "[[],...]" 24. Measured shape by shape in
// tests/parse_budget_test.cpp.
inline constexpr std::uint64_t kParsedTreeBytesPerTextByte = 40;

// Bodies up to this long reserve past the queue when they fit: every hook
// event but those carrying whole files.
inline constexpr std::size_t kSmallParseText = 64 * 1024;

// Two of the largest JSON bodies (2 MiB) parse at once at their worst; many
// more of every realistic size. With the kept-memory budgets and the bodies
// in flight, it keeps the resident set under 1.5 GiB above idle whatever
// clients post (`bench/memory_bound.sh`).
inline constexpr std::uint64_t kServerParseBudget = 2 * (2ull * 1024 * 1024) * kParsedTreeBytesPerTextByte;

class ParseBudget;

// One request's reservation; given back when dropped.
class ParseLease {
 public:
  ParseLease() = default;
  ParseLease(ParseLease&& other) noexcept;
  ParseLease& operator=(ParseLease&& other) noexcept;
  ParseLease(const ParseLease&) = delete;
  ParseLease& operator=(const ParseLease&) = delete;
  ~ParseLease() { release(); }

  // Whether the reservation was granted.
  explicit operator bool() const { return budget_ != nullptr; }
  std::uint64_t bytes() const { return bytes_; }
  void release();

 private:
  friend class ParseBudget;
  ParseLease(std::shared_ptr<ParseBudget> budget, std::uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  std::shared_ptr<ParseBudget> budget_;
  std::uint64_t bytes_ = 0;
};

class ParseBudget : public std::enable_shared_from_this<ParseBudget> {
 public:
  explicit ParseBudget(std::uint64_t limit) : limit_(limit) {}
  ParseBudget(const ParseBudget&) = delete;
  ParseBudget& operator=(const ParseBudget&) = delete;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  // Requests waiting for their turn.
  std::size_t waiting() const;

  // The reservation of a parse of `text_bytes` of JSON when it may go now
  // (an empty lease otherwise): it fits and nobody waits before it, or it is
  // small and fits. The fast path: no lock, no allocation.
  ParseLease try_reserve(std::size_t text_bytes);
  // Waits for the turn and the room of that reservation. Cancelled
  // (operation_aborted), it leaves the queue and holds nothing.
  boost::asio::awaitable<ParseLease> reserve(std::size_t text_bytes);

  // What a parse of `text_bytes` reserves.
  static std::uint64_t reservation(std::size_t text_bytes) { return text_bytes * kParsedTreeBytesPerTextByte; }

 private:
  friend class ParseLease;
  // Adds `bytes` when they fit, or when nothing is held; false otherwise.
  bool add_if_room(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);
  void wake_waiters();

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
  // Read without the mutex by the fast path: nonzero sends a large
  // reservation into the queue.
  std::atomic<std::size_t> queued_{0};
  // The queue: guarded by mutex_, never held while anyone waits.
  mutable std::mutex mutex_;
  std::uint64_t next_ticket_ = 0;
  std::set<std::uint64_t> tickets_;  // oldest first
  WakerList waiters_;
};

}  // namespace morva::server
