// Waiting on the channels from coroutines. Each wait suspends the coroutine
// without blocking its thread and can be cancelled (an `||` race, a timeout):
// a cancelled wait loses no value, because values are only taken from the
// channel synchronously after the wait has ended. Cancellation surfaces as the
// usual boost::system::system_error with operation_aborted.
//
// The rule of every wait in the server (these, the session locks, the
// kept-memory wait, the body and answer budgets, timers), so that nothing can
// resume a coroutine frame that has ended, whichever road cancels it (a stream
// reset, GOAWAY, a connection closed at the cap, a client gone, shutdown):
//  - A suspended coroutine is resumed only through its one completion
//    handler, parked in one place under one mutex (a channel, a lock's queue,
//    a timer); whoever takes it out there (waker, canceller, shutdown) is the
//    only one who resumes it, and does so by posting to the coroutine's own
//    executor, never inline. A waker that cannot take it out (a budget's
//    callback, a list of wakers) holds no more than a weak or shared handle
//    to something that outlives the frame, and only posts.
//  - A cancellation slot's handler is assigned, emitted and cleared on the
//    waiting coroutine's own strand, and reaches only what lives until the
//    coroutine resumes (Asio clears the slot as it resumes it).
//  - The signal a coroutine was spawned with holds that coroutine's
//    cancellation state, so it lives until the coroutine has ended: its owner
//    is let go by the spawn's completion handler, through a post, never from
//    inside the coroutine (http/http2_connection.cpp, dispatch).
//  - A frame that ends, woken or cancelled, leaves its queue or list in its
//    destructors, and a drop or hand-over it was charged with is told apart
//    as abandoned, so those waiting for it look again.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/channels/bounded.h"
#include "base/channels/broadcast.h"
#include "base/channels/watch.h"
#include "base/channels/waker.h"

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

// Waits until `look` (a look at the channel that never waits) finds an
// outcome and yields it. The first look needs no waker; later ones come
// after the waker is in place, so a change in between is never missed.
template <class Receiver, class Look>
auto wait_for(Receiver& rx, Look look)
    -> boost::asio::awaitable<typename std::invoke_result_t<Look&>::value_type> {
  if (auto outcome = look()) co_return std::move(*outcome);
  auto notifier = ensure_notifier(rx, co_await boost::asio::this_coro::executor);
  for (;;) {
    if (auto outcome = look()) co_return std::move(*outcome);
    co_await notifier->wait();
  }
}
}  // namespace detail

// The next item of a broadcast receiver: a value, a lag report or Closed
// (never Empty).
template <class T>
boost::asio::awaitable<BroadcastRecv<T>> recv(BroadcastReceiver<T>& rx) {
  return detail::wait_for(rx, [&rx]() -> std::optional<BroadcastRecv<T>> {
    auto r = rx.try_recv();
    if (r.is_empty()) return std::nullopt;
    return r;
  });
}

// The next value of a bounded channel; nullopt once it is closed and drained.
template <class T>
boost::asio::awaitable<std::optional<T>> recv(BoundedReceiver<T>& rx) {
  return detail::wait_for(rx, [&rx]() -> std::optional<std::optional<T>> {
    typename BoundedReceiver<T>::Status status;
    auto value = rx.try_recv(&status);
    if (status == BoundedReceiver<T>::Status::Empty) return std::nullopt;
    // A value, or nullopt once Closed: either way the wait is over.
    return std::optional<std::optional<T>>(std::in_place, std::move(value));
  });
}

// Waits until the watched value has a version this receiver has not seen:
// true then, false once the sender is gone.
template <class T>
boost::asio::awaitable<bool> changed(WatchReceiver<T>& rx) {
  return detail::wait_for(rx, [&rx]() -> std::optional<bool> {
    if (rx.has_changed()) return true;
    if (rx.sender_closed()) return false;
    return std::nullopt;
  });
}

}  // namespace morva::server
