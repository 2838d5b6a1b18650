#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channels/async.h"
#include "base/channels/wake_gate.h"

namespace morva::server {

// A one-slot channel is exactly an auto-reset event: a wake with nobody
// waiting is kept in the slot, further wakes find it full and coalesce, and
// the channel posts every completion, so wake() never runs the waiter inline
// (callers hold their channel's mutex). Being an Asio service object, a
// pending wait is destroyed cleanly with its io_context.
struct Notifier::Impl {
  explicit Impl(const boost::asio::any_io_executor& executor) : slot(executor, 1), open(wake_gate_of(executor)) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot;
  // Closed once the loop is torn down: a frame destroyed then may hand its
  // turn on, and the next waiter's resumption has nowhere left to go.
  const WakeGate::Open open;
};

Notifier::Notifier(const boost::asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(executor)) {}

Notifier::~Notifier() = default;

void Notifier::wake() {
  if (wakes_open(impl_->open)) impl_->slot.try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> Notifier::wait() {
  co_await impl_->slot.async_receive(boost::asio::use_awaitable);
}

}  // namespace morva::server
