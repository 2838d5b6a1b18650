// Whether a wake may still post to the loop it resumes. When the server's
// loop is torn down (after Ctrl+C, its threads joined), Asio destroys every
// coroutine frame still parked in it, in the order of its services: a strand's
// queued handlers before or after the channels' waiting operations. A frame
// that leaves a queue as it is destroyed hands the turn on (a parse line, a
// budget's waiters) and so wakes the next waiter, whose resumption would be
// posted to a strand or a channel already shut down: the process faulted
// after "Shutdown complete.". Once the gate is closed a wake does nothing:
// nobody is left to resume.
//
// Threads: opened with its context; closed once no thread runs the context
// (or by the context's own shutdown); read from any thread.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace morva::server {

class WakeGate final : public boost::asio::execution_context::service {
 public:
  using Open = std::shared_ptr<const std::atomic<bool>>;

  static inline boost::asio::execution_context::id id;  // NOLINT: Asio's service key

  explicit WakeGate(boost::asio::execution_context& context) : service(context) {}

  // What a waker reads; it outlives the context, so a waker that does may
  // read it after.
  Open open() const { return open_; }
  void close() { open_->store(false, std::memory_order_release); }

 private:
  void shutdown() override { close(); }

  const std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(true);
};

// The gate of the context `executor` runs on.
WakeGate::Open wake_gate_of(const boost::asio::any_io_executor& executor);
// Closes the gate of `context`: call once its threads have stopped, before it
// is destroyed.
void close_wakes(boost::asio::execution_context& context);

inline bool wakes_open(const WakeGate::Open& open) { return !open || open->load(std::memory_order_acquire); }

}  // namespace morva::server
