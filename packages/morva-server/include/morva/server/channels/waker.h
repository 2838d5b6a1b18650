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
  // Called with the channel's own mutex held: must not block and must not run
  // the receiver inline. Spurious calls are allowed; receivers re-check.
  virtual void wake() = 0;
};

// The wakers of one channel's receivers, at most one per receiver. Each
// receiver keeps its own waker in a slot (a shared_ptr member) and registers
// it here; every member is called with the channel's mutex held.
class WakerList {
 public:
  // Puts `waker` (or nothing, when null) in `slot` and in the list, in place of
  // what the slot held.
  void replace(std::shared_ptr<Waker>& slot, std::shared_ptr<Waker> waker) {
    remove(slot);
    slot = std::move(waker);
    if (slot) wakers_.push_back(slot);
  }
  // Takes the slot's waker off the list and empties the slot: a receiver that
  // goes away is never woken again.
  void remove(std::shared_ptr<Waker>& slot) {
    if (!slot) return;
    std::erase(wakers_, slot);
    slot.reset();
  }
  void wake_all() const {
    for (const auto& waker : wakers_) waker->wake();
  }

 private:
  std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace morva::server
