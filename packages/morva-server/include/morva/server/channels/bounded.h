// A bounded multi-producer channel with one receiver. Sending never waits
// here: try_send either queues the value or hands it back as Full (capacity
// values already wait) or Closed (the receiver is gone). The receiver sees
// Closed once every sender is gone and the queue is drained.
//
// Handles are thread-safe; their operations are const so they work through
// shared access to their owner. Asynchronous receiving lives in channels/async.h.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "morva/server/channels/waker.h"

namespace morva::server {

enum class SendStatus { Sent, Full, Closed };

template <class T>
struct BoundedSendResult {
  SendStatus status = SendStatus::Sent;
  std::optional<T> rejected;  // the value handed back unless Sent

  bool ok() const { return status == SendStatus::Sent; }
};

namespace detail {
template <class T>
struct BoundedState {
  explicit BoundedState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WakerList wakers;  // the one receiver's, while it waits
};
}  // namespace detail

template <class T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BoundedSender(const BoundedSender& other) : BoundedSender(other.state_) {}
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(const BoundedSender&) = delete;
  BoundedSender& operator=(BoundedSender&&) = delete;
  ~BoundedSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->wakers.wake_all();
  }

  BoundedSendResult<T> try_send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return {SendStatus::Closed, std::move(value)};
    if (state_->queue.size() >= state_->capacity) return {SendStatus::Full, std::move(value)};
    state_->queue.push_back(std::move(value));
    state_->wakers.wake_all();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  enum class Status { Value, Empty, Closed };

  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> state)
      : state_(std::move(state)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(BoundedReceiver&&) = delete;
  ~BoundedReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->wakers.remove(waker_);
    // Values nobody will read are released now, not with the last sender.
    state_->queue.clear();
  }

  // The next value; nullopt with `status` Empty or Closed otherwise.
  std::optional<T> try_recv(Status* status = nullptr) {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      std::optional<T> value(std::move(state_->queue.front()));
      state_->queue.pop_front();
      if (status) *status = Status::Value;
      return value;
    }
    if (status) *status = state_->senders == 0 ? Status::Closed : Status::Empty;
    return std::nullopt;
  }

  void set_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(state_->mutex);
    state_->wakers.replace(waker_, std::move(waker));
  }
  std::shared_ptr<Waker> waker() const { return waker_; }

 private:
  std::shared_ptr<detail::BoundedState<T>> state_;
  std::shared_ptr<Waker> waker_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  BoundedSender<T> tx(state);
  BoundedReceiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace morva::server
