// The heap that parsed request bodies hold while their requests run, in all
// connections together, reserved before the parse allocates it.
//
// A JSON body's tree lives until its handler has stored what it keeps, and
// may take many times its text (parse_reservation.h). Counted per request
// only, the worst case multiplies by the number of posters: 128 posters of
// 1.9 MB held 3.6 GiB at once (`bench/memory_bound.sh`). So each parse first
// reserves what its text can take here, and the server holds no more than
// the budget of trees at once, whatever the number of posters.
//
// The budget is two rooms, each served strictly oldest first: small
// reservations (every realistic hook event) have a room of their own that
// large ones cannot take, so a hook post never waits behind a poster of
// large bodies, and large ones share a room that holds several of the
// largest at once, none waiting behind a later one. Every reservation fits
// its room: none is admitted for holding nothing.
//
// A reservation that fits and has nobody before it goes at once, with one
// compare-and-swap and no coroutine frame; the others wait, and each
// give-back wakes only the first in its line.
//
// Threads: any; a wait resumes on its own coroutine's executor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "http/parse_reservation.h"
#include "http/router.h"

namespace morva::server {

class Notifier;

// Reservations up to this much are small: a hook event of a few KiB
// reserves a few KiB, one carrying a tool's output of 100 kB about 100 kB;
// an array of empty arrays reaches it at 28 KiB of text.
inline constexpr std::uint64_t kSmallParseReservation = 1024 * 1024;

// Sixteen of the largest small reservations at once, or thousands of hook
// events.
inline constexpr std::uint64_t kSmallParseRoom = 16 * kSmallParseReservation;

// Two of the largest JSON bodies (2 MiB, 96 MiB each at 48 times their
// text) parse at once at their worst: 192 MiB, or some 100 realistic 1.9 MB
// string-valued events (reserving about their size each). With the small
// room, 208 MiB of trees at most, whatever the number of posters: beside the
// other accounts, the one total stays under 1.5 GiB (http_server.cpp).
inline constexpr std::uint64_t kLargeParseRoom = 2 * largest_parse_reservation(kJsonBodyLimit);

class ParseLine;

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
  explicit operator bool() const { return line_ != nullptr; }
  std::uint64_t bytes() const { return bytes_; }
  void release();

 private:
  friend class ParseBudget;
  friend class ParseLine;
  ParseLease(std::shared_ptr<ParseLine> line, std::uint64_t bytes) : line_(std::move(line)), bytes_(bytes) {}
  // Shares the ownership of its budget.
  std::shared_ptr<ParseLine> line_;
  std::uint64_t bytes_ = 0;
};

// One room and the line of reservations waiting for it, oldest first.
class ParseLine {
 public:
  explicit ParseLine(std::uint64_t room) : room_(room) {}
  ParseLine(const ParseLine&) = delete;
  ParseLine& operator=(const ParseLine&) = delete;

  std::uint64_t room() const { return room_; }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t waiting() const;

  // Takes `bytes` when nobody waits and they fit: no lock, no allocation.
  bool try_take(std::uint64_t bytes);
  // Waits for the turn and the room of `bytes` in `line`, and takes them.
  // Cancelled (operation_aborted), it leaves the line and holds nothing.
  static boost::asio::awaitable<ParseLease> take(std::shared_ptr<ParseLine> line, std::uint64_t bytes);
  void give_back(std::uint64_t bytes);

 private:
  bool take_if_room(std::uint64_t bytes);
  void wake_first();

  const std::uint64_t room_;
  std::atomic<std::uint64_t> held_{0};
  // Read without the mutex by the fast path: nonzero sends a reservation
  // into the line.
  std::atomic<std::size_t> queued_{0};
  // The line: guarded by mutex_, never held while anyone waits.
  mutable std::mutex mutex_;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Notifier>> waiters_;  // oldest first
};

class ParseBudget : public std::enable_shared_from_this<ParseBudget> {
 public:
  ParseBudget() : ParseBudget(kSmallParseReservation, kSmallParseRoom, kLargeParseRoom) {}
  // Reservations up to `small_reservation` take the small room, which must
  // hold at least one of them; the rest the large room.
  ParseBudget(std::uint64_t small_reservation, std::uint64_t small_room, std::uint64_t large_room);
  ParseBudget(const ParseBudget&) = delete;
  ParseBudget& operator=(const ParseBudget&) = delete;

  std::uint64_t limit() const { return small_.room() + large_.room(); }
  std::uint64_t held() const { return small_.held() + large_.held(); }
  // Requests waiting for their turn.
  std::size_t waiting() const { return small_.waiting() + large_.waiting(); }
  const ParseLine& small_line() const { return small_; }
  const ParseLine& large_line() const { return large_; }

  // The reservation of `bytes` when it may go now (an empty lease
  // otherwise): it fits its room and nobody waits before it. The fast path:
  // no lock, no allocation. A reservation larger than the large room is a
  // caller's fault (std::length_error): no JSON body reserves that much.
  ParseLease try_reserve(std::uint64_t bytes);
  // Waits for the turn and the room of that reservation. Cancelled
  // (operation_aborted), it leaves the line and holds nothing.
  boost::asio::awaitable<ParseLease> reserve(std::uint64_t bytes);

  // What a parse of `text` reserves.
  static std::uint64_t reservation(std::string_view text) { return parse_reservation(text); }

 private:
  ParseLine& line_for(std::uint64_t bytes);

  const std::uint64_t small_reservation_;
  ParseLine small_;
  ParseLine large_;
};

}  // namespace morva::server
