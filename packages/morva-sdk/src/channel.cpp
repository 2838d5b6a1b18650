/*
 * Implements the bounded channel declared in channel.h. Both ends share one ChannelState through a
 * shared_ptr: a ring of optional slots, counts of live and waiting senders, and two Signals on
 * which senders and the receiver park. Each operation changes the state directly and then notifies
 * the other side, and a woken task loops to re-check its condition because one wake-up releases
 * all parked tasks. The templates are defined only here and explicitly instantiated at the end for
 * AgentEvent and InterventionAction.
 */
#include "morva/sdk/channel.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morva/model/agent_event.h"
#include "morva/model/intervention.h"

namespace morva {

// A timer that never expires serves as a wake-up signal: waiting tasks park on
// it, and cancel() completes every parked wait. A wake-up that finds nobody
// parked is lost, so a task checks its condition before parking; on one thread
// nothing can slip in between.
class Signal {
 public:
  // Expiry at the largest time point means a wait can only end through cancel().
  explicit Signal(const boost::asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::awaitable<void> wait() {
    ++parked_;
    // Only wake-ups end the wait; the error code is always "aborted".
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    --parked_;
  }
  // cancel() ends every parked wait at once, so one notify can wake several tasks, and each must
  // re-test what it waits for.
  void notify() {
    if (parked_ > 0) timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  std::size_t parked_ = 0;
};

template <class T>
class ChannelState {
 public:
  // slots_ starts as capacity empty optionals and its size never changes, so it also serves as the
  // capacity.
  ChannelState(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : slots_(capacity), for_receiver_(executor), for_senders_(executor) {}

  bool full() const { return count_ == slots_.size(); }

  // Callers check full() and receiver_alive_ first. The free slot is (head + count) mod capacity:
  // with capacity 3, head 2 and count 2 it is slot 1.
  void push(T value) {
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
    for_receiver_.notify();
  }

  // Moves the value out and resets the slot, so a slot holds a value only while it is counted;
  // senders are woken only when one is parked.
  std::optional<T> pop() {
    if (count_ == 0) return std::nullopt;
    std::optional<T> value = std::move(slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    if (senders_waiting_ > 0) for_senders_.notify();
    return value;
  }

  // Idempotent; wakes both sides, so parked senders see receiver_alive_ false and fail, and a
  // parked receive or wait_until_full returns.
  void drop_receiver() {
    if (!receiver_alive_) return;
    receiver_alive_ = false;
    for (auto& slot : slots_) slot.reset();
    count_ = 0;
    for_senders_.notify();
    for_receiver_.notify();
  }

  void add_sender() { ++senders_; }
  void drop_sender() {
    // Only the last sender end wakes the receiver, which then drains what is held before receive
    // yields nullopt.
    if (--senders_ == 0) for_receiver_.notify();
  }

  std::vector<std::optional<T>> slots_;  // ring buffer of capacity values
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t senders_ = 0;
  // Senders parked in send(); pop and wait_until_full read it.
  std::size_t senders_waiting_ = 0;
  bool receiver_alive_ = true;
  bool interrupted_ = false;
  Signal for_receiver_;  // a value arrived, a sender is held up, senders gone, interrupt
  Signal for_senders_;   // room freed, receiver gone
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& executor,
                                               std::size_t capacity) {
  // A capacity of zero would make every ring index a modulo by zero.
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto state = std::make_shared<ChannelState<T>>(executor, capacity);
  // Only the Sender constructor counts, so the channel starts with one sender and a live receiver.
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---- Sender

template <class T>
Sender<T>::Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
  state_->add_sender();
}

template <class T>
Sender<T>::Sender(const Sender& other) : state_(other.state_) {
  if (state_) state_->add_sender();
}

template <class T>
Sender<T>& Sender<T>::operator=(const Sender& other) {
  if (this != &other) {
    // Copying first keeps the count right when both ends share a channel: with one other sender it
    // goes 2, then 3 from the copy, then back to 2 as the old end is released.
    Sender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// No count changes; the moved-from end is left empty, so its destructor releases nothing.
template <class T>
Sender<T>::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}

template <class T>
Sender<T>& Sender<T>::operator=(Sender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Sender<T>::~Sender() {
  release();
}

template <class T>
void Sender<T>::release() {
  if (!state_) return;
  state_->drop_sender();
  state_.reset();
}

template <class T>
TrySend Sender<T>::try_send(T value) {
  // Closed is tested before Full, so a full channel whose receiver is gone reports Closed.
  if (!state_ || !state_->receiver_alive_) return TrySend::Closed;
  if (state_->full()) return TrySend::Full;
  state_->push(std::move(value));
  return TrySend::Sent;
}

template <class T>
boost::asio::awaitable<bool> Sender<T>::send(T value) {
  // Keep the state alive even if this end is moved from while we wait.
  std::shared_ptr<ChannelState<T>> state = state_;
  if (!state) co_return false;
  // A loop, because every parked sender wakes when one slot frees and another sender may take it
  // first.
  while (state->receiver_alive_ && state->full()) {
    ++state->senders_waiting_;
    state->for_receiver_.notify();  // a consumer may be waiting for exactly this
    co_await state->for_senders_.wait();
    --state->senders_waiting_;
  }
  // The receiver may have gone during the wait; the value is then dropped.
  if (!state->receiver_alive_) co_return false;
  state->push(std::move(value));
  co_return true;
}

// ---- Receiver

template <class T>
Receiver<T>::Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Receiver<T>::~Receiver() {
  release();
}

template <class T>
void Receiver<T>::release() {
  if (!state_) return;
  state_->drop_receiver();
  state_.reset();
}

template <class T>
std::optional<T> Receiver<T>::try_receive() {
  if (!state_) return std::nullopt;
  return state_->pop();
}

template <class T>
boost::asio::awaitable<std::optional<T>> Receiver<T>::receive() {
  std::shared_ptr<ChannelState<T>> state = state_;
  if (!state) co_return std::nullopt;
  for (;;) {
    // Held values come out before the close is seen, so a consumer drains everything sent before
    // the last sender went.
    if (std::optional<T> value = state->pop()) co_return value;
    if (state->senders_ == 0 || !state->receiver_alive_) co_return std::nullopt;
    co_await state->for_receiver_.wait();
  }
}

template <class T>
boost::asio::awaitable<void> Receiver<T>::wait_until_full() {
  std::shared_ptr<ChannelState<T>> state = state_;
  if (!state) co_return;
  // Senders being gone does not end this wait; a receiver that is gone does.
  while (!state->interrupted_ && !(state->full() && state->senders_waiting_ > 0) &&
         state->receiver_alive_) {
    co_await state->for_receiver_.wait();
  }
}

template <class T>
void Receiver<T>::interrupt() {
  if (!state_) return;
  state_->interrupted_ = true;
  state_->for_receiver_.notify();
}

template <class T>
bool Receiver<T>::senders_gone() const {
  return !state_ || state_->senders_ == 0;
}

template <class T>
std::size_t Receiver<T>::size() const {
  return state_ ? state_->count_ : 0;
}

// The member templates are defined only in this file, so only the item types instantiated here can
// be used.
#define MORVA_CHANNEL_ITEM(T)                                                       \
  template class Sender<T>;                                                         \
  template class Receiver<T>;                                                       \
  template std::pair<Sender<T>, Receiver<T>> make_channel<T>(                       \
      const boost::asio::any_io_executor& executor, std::size_t capacity);

MORVA_CHANNEL_ITEM(AgentEvent)
MORVA_CHANNEL_ITEM(InterventionAction)

#undef MORVA_CHANNEL_ITEM

}  // namespace morva
