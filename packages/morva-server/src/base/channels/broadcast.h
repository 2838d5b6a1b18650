// A broadcast channel: every receiver gets its own copy of every value sent
// after it subscribed, at its own pace. The channel holds the last `capacity`
// values, and when made with a cost, only the newest of them that fit in its
// byte bound together (the newest is always held, alone when it costs more,
// so a receiver that keeps up gets every value however large). A receiver
// that falls further behind is told how many it lost and goes on with the
// oldest value still held. A send never waits. Once the last sender is gone,
// receivers get what is still held for them, then Closed. Channels made with
// one BroadcastAccount also share a bound: past it, each channel that sends
// holds only its newest value until the account is back within it.
//
// Senders and receivers are thread-safe handles; all their operations are
// const so they work through shared (read-locked) access to their owner.
// Asynchronous receiving lives in channels/async.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channels/waker.h"

namespace morva::server {

// What a value held by a channel costs against its byte bound: the memory
// it owns, as estimated by the channel's maker. Called by the sender before
// it takes the channel's mutex.
template <class T>
using BroadcastCost = std::uint64_t (*)(const T&);

// The cost held by every channel made with it, and their one bound on it
// together. Thread-safe: each channel charges it under its own mutex only.
class BroadcastAccount {
 public:
  explicit BroadcastAccount(std::uint64_t budget) : budget_(budget) {}
  BroadcastAccount(const BroadcastAccount&) = delete;
  BroadcastAccount& operator=(const BroadcastAccount&) = delete;

  std::uint64_t budget() const { return budget_; }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  bool over_budget() const { return held() > budget_; }
  void add(std::uint64_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void release(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const std::uint64_t budget_;
  std::atomic<std::uint64_t> held_{0};
};

namespace detail {
template <class T>
struct BroadcastState {
  BroadcastState(std::size_t cap, std::uint64_t max_bytes, BroadcastCost<T> cost,
                 std::shared_ptr<BroadcastAccount> account)
      : capacity(cap == 0 ? 1 : cap), max_bytes(max_bytes), cost(cost), account(std::move(account)) {}
  BroadcastState(const BroadcastState&) = delete;
  BroadcastState& operator=(const BroadcastState&) = delete;
  ~BroadcastState() { release_all(); }

  struct Held {
    T value;
    std::uint64_t bytes;
  };

  std::mutex mutex;
  const std::size_t capacity;
  const std::uint64_t max_bytes;
  const BroadcastCost<T> cost;  // null: every value costs nothing
  const std::shared_ptr<BroadcastAccount> account;  // null: no shared bound
  std::deque<Held> held;        // the values with sequence numbers first_seq ..
  std::uint64_t held_bytes = 0;
  std::uint64_t first_seq = 0;  // sequence number of held.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WakerList wakers;

  std::uint64_t end_seq() const { return first_seq + held.size(); }
  void push(T value, std::uint64_t bytes) {
    held.push_back({std::move(value), bytes});
    held_bytes += bytes;
    if (account) account->add(bytes);
  }
  void drop_oldest() {
    const std::uint64_t bytes = held.front().bytes;
    held_bytes -= bytes;
    if (account) account->release(bytes);
    held.pop_front();
    ++first_seq;
  }
  void release_all() {
    if (account) account->release(held_bytes);
    held_bytes = 0;
    held.clear();
  }
  bool over_bounds() const {
    if (held.size() > capacity) return true;
    if (held.size() == 1) return false;
    return held_bytes > max_bytes || (account && account->over_budget());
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
    if (--state_->receivers == 0) {
      // Nobody can read the held values any more; a later subscriber starts
      // at the end anyway.
      state_->first_seq = state_->end_seq();
      state_->release_all();
    }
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
      out.value.emplace(state_->held[next_seq_ - state_->first_seq].value);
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

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t next_seq_ = 0;
};

// A new channel and its first receiver (drop it for a channel nobody follows
// yet). With a `cost`, the values held cost at most `max_bytes` together, or
// the newest is held alone; with an `account` too, a send while the account
// holds more than its budget leaves this channel its newest value only.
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
