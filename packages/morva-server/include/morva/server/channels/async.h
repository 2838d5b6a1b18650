// Waiting on the channels from coroutines. Each wait suspends the coroutine
// without blocking its thread and can be cancelled (an `||` race, a timeout):
// a cancelled wait loses no value, because values are only taken from the
// channel synchronously after the wait has ended. Cancellation surfaces as the
// usual boost::system::system_error with operation_aborted.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "morva/server/channels/bounded.h"
#include "morva/server/channels/broadcast.h"
#include "morva/server/channels/watch.h"
#include "morva/server/channels/waker.h"

namespace morva::server {

// An auto-reset event for one waiting coroutine: wake() from any thread
// resumes the current or the next wait(); wakes in between coalesce. The
// resumption is always posted, never run inside wake().
class Notifier final : public Waker {
 public:
  explicit Notifier(const boost::asio::any_io_executor& executor);
  ~Notifier() override;

  void wake() override;
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// The receiver's Notifier, installed as its waker on first use and reused by
// later waits (a stale wake only costs one more look at the channel).
template <class Receiver>
std::shared_ptr<Notifier> ensure_notifier(Receiver& rx,
                                          const boost::asio::any_io_executor& executor) {
  if (auto existing = std::dynamic_pointer_cast<Notifier>(rx.waker())) return existing;
  auto created = std::make_shared<Notifier>(executor);
  rx.set_waker(created);
  return created;
}
}  // namespace detail

// The next item of a broadcast receiver: a value, a lag report or Closed
// (never Empty).
template <class T>
boost::asio::awaitable<BroadcastRecv<T>> recv(BroadcastReceiver<T>& rx) {
  auto first = rx.try_recv();
  if (!first.is_empty()) co_return first;
  auto notifier = detail::ensure_notifier(rx, co_await boost::asio::this_coro::executor);
  for (;;) {
    // Checked again after the waker is in place, so a send in between is seen.
    auto r = rx.try_recv();
    if (!r.is_empty()) co_return r;
    co_await notifier->wait();
  }
}

// The next value of a bounded channel; nullopt once it is closed and drained.
template <class T>
boost::asio::awaitable<std::optional<T>> recv(BoundedReceiver<T>& rx) {
  typename BoundedReceiver<T>::Status status;
  if (auto v = rx.try_recv(&status)) co_return v;
  if (status == BoundedReceiver<T>::Status::Closed) co_return std::nullopt;
  auto notifier = detail::ensure_notifier(rx, co_await boost::asio::this_coro::executor);
  for (;;) {
    if (auto v = rx.try_recv(&status)) co_return v;
    if (status == BoundedReceiver<T>::Status::Closed) co_return std::nullopt;
    co_await notifier->wait();
  }
}

// Waits until the watched value has a version this receiver has not seen:
// true then, false once the sender is gone.
template <class T>
boost::asio::awaitable<bool> changed(WatchReceiver<T>& rx) {
  if (rx.has_changed()) co_return true;
  if (rx.sender_closed()) co_return false;
  auto notifier = detail::ensure_notifier(rx, co_await boost::asio::this_coro::executor);
  for (;;) {
    if (rx.has_changed()) co_return true;
    if (rx.sender_closed()) co_return false;
    co_await notifier->wait();
  }
}

}  // namespace morva::server
