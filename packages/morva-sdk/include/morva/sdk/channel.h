// Bounded channels between an agent run and the harness that drives it: the
// agent's events flow one way, interventions the other.
//
// A channel holds at most `capacity` values. Sender ends may be copied (many
// producers); the channel counts as closed for the receiver once every sender
// end is released. Releasing the receiver end drops the values it still holds
// and makes every later send fail.
//
// Threads: all ends of one channel are used from tasks of one executor that
// runs on a single thread (every harness run has an io_context of its own), so
// the channel takes no lock. Waits have no per-operation cancellation; they end
// when the channel changes or when the executor is destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morva {

template <class T>
class ChannelState;  // defined where the channel types are instantiated
template <class T>
class Sender;
template <class T>
class Receiver;

// A new channel whose waits run on `executor`. `capacity` must be at least 1.
// Provided for the item types the harness exchanges with agents (AgentEvent,
// InterventionAction).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& executor,
                                               std::size_t capacity);

enum class TrySend : unsigned char {
  Sent,    // the channel took the value
  Full,    // no room: the value is dropped
  Closed,  // the receiver is gone (or this end was released): the value is dropped
};

template <class T>
class Sender {
 public:
  Sender() = default;  // a released end
  Sender(const Sender& other);
  Sender& operator=(const Sender& other);
  Sender(Sender&& other) noexcept;
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();

  // Waits until the channel has room, then hands the value over. Yields false,
  // dropping the value, when the receiver is gone.
  boost::asio::awaitable<bool> send(T value);
  // Never waits.
  TrySend try_send(T value);
  // Drops this end now; the channel closes when the last sender end goes.
  void release();

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(
      const boost::asio::any_io_executor& executor, std::size_t capacity);
  explicit Sender(std::shared_ptr<ChannelState<T>> state);

  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // a released end
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept;
  ~Receiver();

  // The oldest value held, without waiting; nullopt when none is held.
  std::optional<T> try_receive();
  // Waits for the oldest value; nullopt once every sender is released and
  // nothing is held any more.
  boost::asio::awaitable<std::optional<T>> receive();
  // Waits until the channel is full and a sender is waiting for room, or until
  // interrupt() has been called. Lets a consumer leave values in the channel
  // for as long as the producers are not held up by it.
  boost::asio::awaitable<void> wait_until_full();
  // Ends the current and every later wait_until_full() at once.
  void interrupt();
  // True once every sender end is released (values may still be held).
  bool senders_gone() const;
  std::size_t size() const;
  // Drops this end and every value still held; waiting senders fail.
  void release();

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(
      const boost::asio::any_io_executor& executor, std::size_t capacity);
  explicit Receiver(std::shared_ptr<ChannelState<T>> state);

  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace morva
