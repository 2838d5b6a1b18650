// A watch channel: one current value with a version. The sender replaces the
// value only while at least one receiver exists (otherwise the send fails and
// the value stays); receivers read the latest value and learn whether it
// changed since they last looked. Thread-safe handles; asynchronous waiting
// for a change lives in channels/async.h.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/channels/waker.h"

namespace morva::server {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WakerList wakers;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender& operator=(WatchSender&&) = delete;
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->wakers.wake_all();
  }

  // Stores `value` and wakes the receivers; false (value unchanged) when no
  // receiver exists.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->value = std::move(value);
    ++state_->version;
    state_->wakers.wake_all();
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_version_ = state_->version;
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) {
    seen_version_ = other.seen_version_;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)),
        waker_(std::move(other.waker_)),
        seen_version_(other.seen_version_) {}
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver& operator=(WatchReceiver&&) = delete;
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wakers.remove(waker_);
    --state_->receivers;
  }

  // The current value, marking it seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_version_ = state_->version;
    return state_->value;
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_version_;
  }
  bool sender_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }

  void set_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(state_->mutex);
    state_->wakers.replace(waker_, std::move(waker));
  }
  std::shared_ptr<Waker> waker() const { return waker_; }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t seen_version_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(state);
  WatchReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace morva::server
