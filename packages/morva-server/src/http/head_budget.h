// Bytes of request heads held in memory, in all connections together: the
// read buffer a head is read into and its parsed fields (HTTP/1.1), the
// fields HPACK decodes (HTTP/2), from before they are read or decoded until
// the head is freed (its handler has ended with the request it was given, or
// the request was refused). HPACK lets a client name one 4,000-byte field of
// its dynamic table in a byte: 100 streams of 60 KB heads cost it 9 KB on the
// wire, and 680 such connections held over 4 GiB before heads had a total.
//
// Room is taken before the bytes exist, and the total is never passed. An
// HTTP/1.1 connection that finds no room reads nothing more until its want
// is granted; wants wait in the order they came, so a large head is not
// passed over for ever by small ones, and each is granted as soon as it
// fits. An HTTP/2 stream whose next field finds none is refused instead (a
// connection that stopped decoding would hold back its other streams too):
// its field is decoded, to keep HPACK in step, but never kept.
//
// Every connection has a small allowance of its own (kHeadAllowance) that
// it uses before the total: an ordinary request's head (the hook's, a
// browser's) never waits, however many large heads others hold. It is part
// of what a connection costs, bounded by the connection cap like its socket.
//
// The stalled party pays: while wants wait, a head whose request has waited
// on its client (its body) for `stall` since the head was whole is ended by
// its connection (the `end` it gave) to make room, the one waiting longest
// first, until what the rest hold leaves room for the wants.
//
// Threads: the budget is shared by connections on any threads; an account
// and its leases belong to one connection and are used on its strand (or
// where it is destroyed). Wakes and ends are called on the thread that gives
// room back or asks for it, and must only post.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <deque>
#include <vector>

#include "http/connection_marks.h"

namespace morva::server {

// Room for a few hundred of the largest heads at once (an HTTP/1.1 head of
// the 64 KiB limit costs about 300 KiB with its read buffer and two parsed
// copies, an HTTP/2 one about 80 KiB), and for thousands of ordinary ones
// beside the connections' allowances; small beside the resident set the
// server is held to (`bench/memory_bound.sh`).
inline constexpr std::size_t kServerHeadBudget = 32 * 1024 * 1024;
// A budget never holds less: the largest single head must fit, or it would
// wait for ever.
inline constexpr std::size_t kMinHeadBudget = 512 * 1024;
// What each connection may hold of heads without the total: a hook post's
// head (a few hundred bytes) or a browser's with its cookies, read buffer
// and parsed fields included.
inline constexpr std::size_t kHeadAllowance = 16 * 1024;

class HeadLease;

// What a head may do with the room it asked for.
struct HeadTurn {
  using Clock = std::chrono::steady_clock;
  bool taken = false;
  // When not: the latest time to ask again (a head may have stalled by then,
  // whose end makes room); the grant's wake may come earlier.
  Clock::time_point ask_again = Clock::time_point::max();
};

class HeadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeadBudget(std::size_t limit, std::chrono::milliseconds stall = kSlowRequest)
      : limit_(std::max(limit, kMinHeadBudget)), stall_(stall) {}
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  std::size_t held() const;
  // The most held at once since the budget was made.
  std::size_t peak() const;
  std::size_t limit() const { return limit_; }

 private:
  friend class HeadLease;

  // One head's share of the total; under mutex_.
  struct Entry {
    std::size_t held = 0;
    std::size_t wanted = 0;  // more it waits for, 0 when it waits for nothing
    std::function<void()> wake;
    // While the request waits on its client: it may be ended when stalled.
    std::function<void()> end;
    std::multimap<Clock::time_point, Entry*>::iterator awaiting;
    bool is_awaiting = false;
    bool ending = false;  // its end has been called
  };

  // Under mutex_: grants the wants that fit, oldest first.
  void grant_locked(std::vector<std::function<void()>>& woken);
  // Under mutex_, with `wanted` bytes asked for beyond what is held: ends the
  // stalled heads that make room for them (their ends go to `ends`, called
  // without the lock) and says when another may have stalled.
  Clock::time_point end_stalled_locked(Clock::time_point now, std::size_t wanted,
                                       std::vector<std::function<void()>>& ends);
  void forget_awaiting_locked(Entry& entry);
  void take_locked(Entry& entry, std::size_t bytes);

  const std::size_t limit_;
  const std::chrono::milliseconds stall_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;         // under mutex_
  std::size_t peak_ = 0;         // under mutex_
  std::size_t wanted_ = 0;       // under mutex_: the wants of queue_ together
  std::size_t ending_bytes_ = 0; // under mutex_: what the heads being ended hold
  std::deque<Entry*> queue_;     // under mutex_: waiting wants, oldest first
  std::multimap<Clock::time_point, Entry*> awaiting_;  // under mutex_: by when the head was whole
};

// One connection's heads: its allowance, and the budget they share.
class HeadAccount {
 public:
  explicit HeadAccount(std::shared_ptr<HeadBudget> budget, std::size_t allowance = kHeadAllowance)
      : budget_(std::move(budget)), allowance_left_(allowance) {}
  HeadAccount(const HeadAccount&) = delete;
  HeadAccount& operator=(const HeadAccount&) = delete;

  const std::shared_ptr<HeadBudget>& budget() const { return budget_; }
  std::size_t allowance_left() const { return allowance_left_; }

 private:
  friend class HeadLease;
  std::shared_ptr<HeadBudget> budget_;
  std::size_t allowance_left_;
};

// The room one request's head holds; given back when dropped.
class HeadLease {
 public:
  using Clock = HeadBudget::Clock;

  HeadLease() = default;
  explicit HeadLease(std::shared_ptr<HeadAccount> account) : account_(std::move(account)) {}
  HeadLease(HeadLease&& other) noexcept;
  HeadLease& operator=(HeadLease&& other) noexcept;
  HeadLease(const HeadLease&) = delete;
  HeadLease& operator=(const HeadLease&) = delete;
  ~HeadLease() { release(); }

  // Makes the head hold `bytes` in all: taken now, from the allowance first,
  // or not. When not, the want waits its turn with `wake` (replacing one kept
  // before); once it fits the room is taken for the head and `wake` called,
  // and the caller asks again (by `ask_again` at the latest), which then
  // finds it held.
  HeadTurn hold(std::size_t bytes, std::function<void()> wake, Clock::time_point now = Clock::now());
  // The same without waiting: false when the room is not there now (the
  // head then holds what it held; stalled heads are ended to make room for
  // the next one that asks).
  bool try_hold(std::size_t bytes, Clock::time_point now = Clock::now());
  // Gives back what the head holds beyond `bytes` (and any want).
  void shrink_to(std::size_t bytes);
  // The head is whole and its request waits on its client for the rest (its
  // body): from `now` on it may be ended by `end` when stalled (called at
  // most once, any thread, must only post).
  void await_client(std::function<void()> end, Clock::time_point now = Clock::now());
  // The request no longer waits on its client.
  void stop_awaiting();
  void release();

  std::size_t bytes() const;

 private:
  void give_back_locked(std::size_t bytes, std::vector<std::function<void()>>& woken);

  std::shared_ptr<HeadAccount> account_;
  std::size_t own_ = 0;  // from the account's allowance
  std::unique_ptr<HeadBudget::Entry> entry_;  // made once the head needs the total
};

}  // namespace morva::server
