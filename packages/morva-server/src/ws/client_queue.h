// What a WebSocket client sent, in order, between the reader that takes it
// off the socket and the task that acts on it. The reader never stops halfway
// through a frame (a cancelled read would ruin the stream), so the task never
// waits on the socket itself: it waits on this queue and on its event
// receiver at once, through one waker, and takes from either without losing
// anything.
//
// Threads: any; every operation takes the queue's own mutex. Wakers are
// called with it held (they only post).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/channels/waker.h"

namespace morva::server {

struct ClientItem {
  enum class Kind {
    Text,
    Binary,
    Ping,
    Pong,
    Close,
    // A receive error or the end of the connection: always the last item.
    Gone,
  };
  Kind kind = Kind::Gone;
  std::string text;  // Text only
};

class ClientQueue {
 public:
  // Data messages the reader may get ahead of the task before it waits:
  // requests are small and rare, so a few suffice, and the bound keeps a
  // client that floods the socket from filling memory.
  static constexpr std::size_t kReadAhead = 8;
  // Control frames arrive inside one read and cannot be held back; past this
  // many unread items they are dropped. Nothing is lost by that: pings and
  // pongs change nothing in either state, and a close is followed by Gone,
  // which is never dropped.
  static constexpr std::size_t kControlLimit = 64;

  void push(ClientItem item) {
    std::lock_guard lock(mutex_);
    bool control = item.kind == ClientItem::Kind::Ping || item.kind == ClientItem::Kind::Pong ||
                   item.kind == ClientItem::Kind::Close;
    if (control && items_.size() >= kControlLimit) return;
    items_.push_back(std::move(item));
    if (consumer_) consumer_->wake();
  }

  std::optional<ClientItem> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    ClientItem item = std::move(items_.front());
    items_.pop_front();
    if (producer_) producer_->wake();
    return item;
  }

  // The reader may read on while this holds.
  bool has_room() const {
    std::lock_guard lock(mutex_);
    return items_.size() < kReadAhead;
  }

  // The server is stopping: the task ends after its current send.
  void request_stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    if (consumer_) consumer_->wake();
  }
  bool stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
  }

  void set_consumer_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    consumer_ = std::move(waker);
  }
  void set_producer_waker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    producer_ = std::move(waker);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<ClientItem> items_;
  bool stop_requested_ = false;
  std::shared_ptr<Waker> consumer_;
  std::shared_ptr<Waker> producer_;
};

}  // namespace morva::server
