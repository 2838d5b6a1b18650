// A broadcast channel: every receiver gets its own copy of every value sent
// after it subscribed, at its own pace. A value is held only while some
// receiver has yet to take it: the last receiver to take it (or to leave)
// releases it at once, so receivers that keep up cost nothing. The channel
// holds at most `capacity` values, and when made with a cost, only the newest
// of them that fit in its byte bound together (the newest is always held,
// alone when it costs more). A receiver that falls further behind is told how
// many it lost and goes on with the oldest value still held. A send never
// waits. Once the last sender is gone, receivers get what is still held for
// them, then Closed.
//
// Channels made with one BroadcastAccount also share a bound, and so do the
// writers that took a value and wait for their client to take it in turn (a
// stall, see BroadcastAccount::stall). The rule of the bound: the party
// holding memory longest pays first. Past it, whatever entered the account
// longest ago goes first: a value sent longest ago, by any channel, is
// dropped (the receivers that have yet to take it lose it), and a writer
// stalled longest is told to end its stream. A receiver that keeps up takes
// each value as it comes and writes it at once: it holds nothing old, so it
// is the last to lose, and a stalled one can never make it lose first.
//
// Senders and receivers are thread-safe handles; all their operations are
// const so they work through shared (read-locked) access to their owner.
// Asynchronous receiving lives in channels/async.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channels/waker.h"

namespace morva::server {

// What a value held by a channel costs against its byte bound: the memory
// it owns, as estimated by the channel's maker. Called by the sender before
// it takes the channel's mutex.
template <class T>
using BroadcastCost = std::uint64_t (*)(const T&);

namespace detail {
// What an account asks of a channel: to let go of its oldest value.
class AccountedChannel {
 public:
  virtual ~AccountedChannel() = default;
  // Drops the oldest held value if it is still the one `stamp` names; a
  // value released meanwhile is not replaced by a newer one.
  virtual void drop_oldest_if(std::uint64_t stamp) = 0;
};
template <class T>
struct BroadcastState;

// The memory a value owns when its copies share it (a shared_ptr's target),
// so that the channel and every writer holding it count it once; null for
// values each copy owns alone.
template <class T>
const void* shared_key(const T& value) {
  if constexpr (requires { { value.get() } -> std::convertible_to<const void*>; }) {
    return static_cast<const void*>(value.get());
  } else {
    return nullptr;
  }
}
}  // namespace detail

template <class T>
class BroadcastSender;

// Every value held by the channels made with it, and every stalled writer's
// hold, oldest first, and their one bound together. Memory that several of
// them share (one event's text, held by its channel and by every writer
// sending it) counts once, from its first holder to its last. Thread-safe.
// Lock order: a channel's mutex, then the account's; the account never takes
// a channel's mutex under its own, and calls a stall's `end` with no lock.
class BroadcastAccount {
  struct StallRecord;

 public:
  explicit BroadcastAccount(std::uint64_t budget) : budget_(budget) {}
  BroadcastAccount(const BroadcastAccount&) = delete;
  BroadcastAccount& operator=(const BroadcastAccount&) = delete;

  std::uint64_t budget() const { return budget_.load(std::memory_order_relaxed); }
  // A smaller or larger bound from now on (a test server's, or a setting at
  // start); the next send or stall sheds down to it.
  void set_budget(std::uint64_t budget) { budget_.store(budget, std::memory_order_relaxed); }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  // Writers stalled now (for diagnostics and tests).
  std::size_t stalls() const {
    std::lock_guard lock(mutex_);
    return stalls_;
  }

  // One piece of memory a stalled writer holds: `key` names memory shared
  // with others (null: owned by this writer alone), `bytes` what it costs.
  // The writer keeps that memory alive as long as its Stall lives: a key
  // freed and reused meanwhile would count another value as this one.
  struct Piece {
    const void* key = nullptr;
    std::uint64_t bytes = 0;
  };

  // A writer's hold on what it took and could not hand on at once; counted
  // from `stall` until it is destroyed (the write is done or failed), or
  // until the account tells the writer to end.
  class Stall {
   public:
    Stall() = default;
    Stall(Stall&& other) noexcept = default;
    Stall& operator=(Stall&& other) noexcept {
      if (this != &other) {
        leave();
        account_ = std::move(other.account_);
        record_ = std::move(other.record_);
      }
      return *this;
    }
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;
    ~Stall() { leave(); }

    explicit operator bool() const { return record_ != nullptr; }

   private:
    friend class BroadcastAccount;
    Stall(std::shared_ptr<BroadcastAccount> account, std::shared_ptr<StallRecord> record)
        : account_(std::move(account)), record_(std::move(record)) {}
    void leave() {
      if (record_) account_->unstall(*record_);
      record_.reset();
      account_.reset();
    }
    std::shared_ptr<BroadcastAccount> account_;
    std::shared_ptr<StallRecord> record_;
  };

  // A writer waits for its client to take `pieces`: they count from now, and
  // the stall enters the order of the bound as the newest. When the account
  // is short and this stall is the oldest thing it holds, `end` is called
  // once, from whichever thread sheds, with no lock held: it must only ask
  // the writer's own thread to end the stream (post), and the pieces stop
  // counting then. May shed at once (other streams, never this one while it
  // is the newest).
  static Stall stall(const std::shared_ptr<BroadcastAccount>& account, std::span<const Piece> pieces,
                     std::function<void()> end) {
    auto record = std::make_shared<StallRecord>();
    record->pieces.assign(pieces.begin(), pieces.end());
    record->end = std::move(end);
    {
      std::lock_guard lock(account->mutex_);
      for (const Piece& piece : record->pieces) account->acquire(piece);
      account->entries_.push_back({account->next_stamp_++, nullptr, 0, {}, record});
      record->ticket = std::prev(account->entries_.end());
      ++account->stalls_;
    }
    account->shed();
    return Stall(account, std::move(record));
  }

 private:
  template <class T>
  friend struct detail::BroadcastState;
  template <class T>
  friend class BroadcastSender;

  struct Entry {
    std::uint64_t stamp;
    // A channel's value: its memory and the channel; or a stalled writer.
    const void* key;
    std::uint64_t bytes;
    std::weak_ptr<detail::AccountedChannel> channel;
    std::shared_ptr<StallRecord> stall;
  };
  using Ticket = std::list<Entry>::iterator;
  struct StallRecord {
    std::vector<Piece> pieces;
    std::function<void()> end;
    Ticket ticket;
    bool counted = true;  // false once ended by the account or left
  };
  // Holders of one piece of shared memory, and what it costs.
  struct Use {
    std::uint64_t bytes = 0;
    std::size_t holders = 0;
  };

  // Under mutex_.
  void acquire(const Piece& piece) {
    if (piece.key == nullptr) {
      held_.fetch_add(piece.bytes, std::memory_order_relaxed);
      return;
    }
    Use& use = uses_[piece.key];
    if (use.holders++ == 0) {
      use.bytes = piece.bytes;
      held_.fetch_add(piece.bytes, std::memory_order_relaxed);
    }
  }
  void let_go(const Piece& piece) {
    if (piece.key == nullptr) {
      held_.fetch_sub(piece.bytes, std::memory_order_relaxed);
      return;
    }
    auto found = uses_.find(piece.key);
    if (found == uses_.end()) return;
    if (--found->second.holders == 0) {
      held_.fetch_sub(found->second.bytes, std::memory_order_relaxed);
      uses_.erase(found);
    }
  }
  // Under mutex_: the stall no longer counts.
  void uncount(StallRecord& record) {
    record.counted = false;
    for (const Piece& piece : record.pieces) let_go(piece);
    entries_.erase(record.ticket);
    --stalls_;
  }
  void unstall(StallRecord& record) {
    std::lock_guard lock(mutex_);
    if (record.counted) uncount(record);
  }

  // Under the channel's mutex, so one channel's values enter in the order it
  // holds them and its oldest is always the first of them here.
  Ticket add(std::weak_ptr<detail::AccountedChannel> channel, const void* key, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    acquire({key, bytes});
    entries_.push_back({next_stamp_++, key, bytes, std::move(channel), nullptr});
    return std::prev(entries_.end());
  }
  void release(Ticket ticket) {
    std::lock_guard lock(mutex_);
    let_go({ticket->key, ticket->bytes});
    entries_.erase(ticket);
  }

  // Past the budget, has the oldest entry of all go (a value dropped, a
  // stalled writer ended), then the next, until the account is back within
  // it or holds a single entry. Called with no channel mutex held.
  void shed() {
    // Within the budget, as nearly every send finds it, no lock is taken.
    if (held() <= budget()) return;
    for (;;) {
      std::shared_ptr<detail::AccountedChannel> owner;
      std::uint64_t stamp = 0;
      std::function<void()> end;
      {
        std::lock_guard lock(mutex_);
        if (held_.load(std::memory_order_relaxed) <= budget() || entries_.size() <= 1) return;
        for (auto it = entries_.begin(); it != entries_.end() && !owner; ++it) {
          if (it->stall) {
            // Uncounted at once: what it holds goes as soon as its writer
            // hears, and counting it meanwhile would end more streams.
            std::shared_ptr<StallRecord> record = it->stall;
            end = std::move(record->end);
            uncount(*record);
            break;
          }
          // A channel being destroyed releases its values itself.
          owner = it->channel.lock();
          stamp = it->stamp;
        }
        if (!owner && !end) return;
      }
      if (end) {
        end();
      } else {
        owner->drop_oldest_if(stamp);
      }
    }
  }

  std::atomic<std::uint64_t> budget_;
  std::atomic<std::uint64_t> held_{0};
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // oldest first
  std::unordered_map<const void*, Use> uses_;
  std::uint64_t next_stamp_ = 0;
  std::size_t stalls_ = 0;
};

namespace detail {
template <class T>
struct BroadcastState final : AccountedChannel, std::enable_shared_from_this<BroadcastState<T>> {
  BroadcastState(std::size_t cap, std::uint64_t max_bytes, BroadcastCost<T> cost,
                 std::shared_ptr<BroadcastAccount> account)
      : capacity(cap == 0 ? 1 : cap), max_bytes(max_bytes), cost(cost), account(std::move(account)) {}
  BroadcastState(const BroadcastState&) = delete;
  BroadcastState& operator=(const BroadcastState&) = delete;
  ~BroadcastState() override { release_all(); }

  struct Held {
    T value;
    std::uint64_t bytes;
    std::size_t waiting;  // receivers that have yet to take it
    std::uint64_t stamp;  // its entry in the account, when there is one
    BroadcastAccount::Ticket ticket;
  };

  std::mutex mutex;
  const std::size_t capacity;
  const std::uint64_t max_bytes;
  const BroadcastCost<T> cost;  // null: every value costs nothing
  const std::shared_ptr<BroadcastAccount> account;  // null: no shared bound
  // The values with sequence numbers first_seq .. Each one's `waiting` counts
  // the receivers whose next value is at or before it, so it never shrinks
  // from front to back: the front is always the first to be taken by all.
  std::deque<Held> held;
  std::uint64_t held_bytes = 0;
  std::uint64_t first_seq = 0;  // sequence number of held.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WakerList wakers;

  std::uint64_t end_seq() const { return first_seq + held.size(); }
  void push(T value, std::uint64_t bytes) {
    Held entry{std::move(value), bytes, receivers, 0, {}};
    if (account) {
      entry.ticket = account->add(this->weak_from_this(), detail::shared_key(entry.value), bytes);
      entry.stamp = entry.ticket->stamp;
    }
    held.push_back(std::move(entry));
    held_bytes += bytes;
  }
  void drop_oldest() {
    Held& front = held.front();
    held_bytes -= front.bytes;
    if (account) account->release(front.ticket);
    held.pop_front();
    ++first_seq;
  }
  // Releases the values every receiver has taken.
  void drop_taken() {
    while (!held.empty() && held.front().waiting == 0) drop_oldest();
  }
  void release_all() {
    while (!held.empty()) drop_oldest();
  }
  bool over_bounds() const {
    if (held.size() > capacity) return true;
    return held.size() > 1 && held_bytes > max_bytes;
  }
  void drop_oldest_if(std::uint64_t stamp) override {
    std::lock_guard lock(mutex);
    if (!held.empty() && held.front().stamp == stamp) drop_oldest();
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// What one receive attempt found.
template <class T>
struct BroadcastRecv {
  enum class Kind { Value, Lagged, Empty, Closed };
  Kind kind = Kind::Empty;
  std::optional<T> value;   // set for Value
  std::uint64_t skipped = 0;  // set for Lagged: values this receiver lost

  bool is_value() const { return kind == Kind::Value; }
  bool is_lagged() const { return kind == Kind::Lagged; }
  bool is_empty() const { return kind == Kind::Empty; }
  bool is_closed() const { return kind == Kind::Closed; }
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.state_) {}
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wakers.wake_all();
  }

  // Hands a copy of `value` to every current receiver and returns how many
  // there are; with none the value is dropped and 0 returned. Never waits.
  //
  // The receivers are woken after the mutex is released: a woken receiver
  // takes the same mutex at once, and with many receivers each would
  // otherwise wait for the sender to finish waking all the others.
  std::size_t send(T value) const {
    WakerList::Snapshot to_wake;
    std::size_t receivers = 0;
    const std::uint64_t bytes = state_->cost ? state_->cost(value) : 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return 0;
      state_->push(std::move(value), bytes);
      while (state_->over_bounds()) state_->drop_oldest();
      to_wake = state_->wakers.snapshot();
      receivers = state_->receivers;
    }
    if (state_->account) state_->account->shed();
    WakerList::wake(to_wake);
    return receivers;
  }

  // A new receiver that sees only values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  // What the held values cost together (0 for a channel made without a cost).
  std::uint64_t held_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->held_bytes;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_seq_ = state_->end_seq();
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)),
        waker_(std::move(other.waker_)),
        next_seq_(other.next_seq_) {}
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wakers.remove(waker_);
    --state_->receivers;
    // What this receiver had yet to take waits for it no longer; with no
    // receiver left that is everything held.
    const std::uint64_t from = std::max(next_seq_, state_->first_seq);
    for (std::uint64_t seq = from; seq < state_->end_seq(); ++seq) --state_->held[seq - state_->first_seq].waiting;
    state_->drop_taken();
  }

  // Never waits: the next value, a lag report, Empty or Closed.
  BroadcastRecv<T> try_recv() {
    BroadcastRecv<T> out;
    std::lock_guard lock(state_->mutex);
    if (next_seq_ < state_->first_seq) {
      out.kind = BroadcastRecv<T>::Kind::Lagged;
      out.skipped = state_->first_seq - next_seq_;
      next_seq_ = state_->first_seq;
    } else if (next_seq_ < state_->end_seq()) {
      out.kind = BroadcastRecv<T>::Kind::Value;
      auto& entry = state_->held[next_seq_ - state_->first_seq];
      // The last to take a value is given the held one itself: it is the
      // front (see `waiting`) and goes at once.
      if (--entry.waiting == 0) {
        out.value.emplace(std::move(entry.value));
        state_->drop_taken();
      } else {
        out.value.emplace(entry.value);
      }
      ++next_seq_;
    } else if (state_->senders == 0) {
      out.kind = BroadcastRecv<T>::Kind::Closed;
    }
    return out;
  }

  // Registers the object told about every send and about the channel closing
  // (replacing an earlier one).
  void set_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(state_->mutex);
    state_->wakers.replace(waker_, std::move(waker));
  }
  std::shared_ptr<Waker> waker() const { return waker_; }
  // The account the channel's values count against (null: none); a writer
  // that stalls on a value it took counts there too.
  const std::shared_ptr<BroadcastAccount>& account() const { return state_->account; }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t next_seq_ = 0;
};

// A new channel and its first receiver (drop it for a channel nobody follows
// yet). With a `cost`, the values held cost at most `max_bytes` together, or
// the newest is held alone; with an `account` too, a send that takes the
// account past its budget has the oldest values of all its channels go.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(
    std::size_t capacity, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max(),
    BroadcastCost<T> cost = nullptr, std::shared_ptr<BroadcastAccount> account = nullptr) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity, max_bytes, cost, std::move(account));
  BroadcastSender<T> tx(state);
  BroadcastReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace morva::server
