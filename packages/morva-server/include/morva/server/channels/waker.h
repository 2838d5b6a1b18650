// How a channel tells a waiting receiver that something changed, without the
// channel knowing how the receiver waits (a coroutine, a thread, a test).
#pragma once

namespace morva::server {

class Waker {
 public:
  virtual ~Waker() = default;
  // Called with the channel's own mutex held: must not block and must not run
  // the receiver inline. Spurious calls are allowed; receivers re-check.
  virtual void wake() = 0;
};

}  // namespace morva::server
