// How a channel tells a waiting receiver that something changed, without the
// channel knowing how the receiver waits (a coroutine, a thread, a test).
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace morva::server {

class Waker {
 public:
  virtual ~Waker() = default;
  // Called from any thread, possibly with the channel's own mutex held: must
  // not block and must not run the receiver inline. Spurious calls are
  // allowed; receivers re-check. A broadcast channel wakes after releasing
  // its mutex, from a list taken under it, so one wake may still arrive just
  // after the receiver replaced or removed its waker.
  virtual void wake() = 0;
};

// The wakers of one channel's receivers, at most one per receiver. Each
// receiver keeps its own waker in a slot (a shared_ptr member) and registers
// it here; every member is called with the channel's mutex held.
//
// The list is copied when a receiver comes or goes and shared otherwise, so
// a sender can take it under the mutex for the price of one reference and
// call the wakers after releasing it (`snapshot`).
class WakerList {
 public:
  using Snapshot = std::shared_ptr<const std::vector<std::shared_ptr<Waker>>>;

  // Puts `waker` (or nothing, when null) in `slot` and in the list, in place of
  // what the slot held.
  void replace(std::shared_ptr<Waker>& slot, std::shared_ptr<Waker> waker) {
    remove(slot);
    slot = std::move(waker);
    if (!slot) return;
    auto next = std::make_shared<std::vector<std::shared_ptr<Waker>>>(*wakers_);
    next->push_back(slot);
    wakers_ = std::move(next);
  }
  // Takes the slot's waker off the list and empties the slot: a receiver that
  // goes away is not woken by a later send.
  void remove(std::shared_ptr<Waker>& slot) {
    if (!slot) return;
    auto next = std::make_shared<std::vector<std::shared_ptr<Waker>>>(*wakers_);
    std::erase(*next, slot);
    wakers_ = std::move(next);
    slot.reset();
  }
  void wake_all() const { wake(wakers_); }

  // The wakers as they are now, to wake once the mutex is released.
  Snapshot snapshot() const { return wakers_; }
  static void wake(const Snapshot& wakers) {
    for (const auto& waker : *wakers) waker->wake();
  }

 private:
  Snapshot wakers_ = std::make_shared<const std::vector<std::shared_ptr<Waker>>>();
};

}  // namespace morva::server
