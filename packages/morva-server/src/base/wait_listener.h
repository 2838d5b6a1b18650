// Told when the work running on a thread waits for a lock and when it goes
// on: a scheduler that runs several tasks by turns on one thread
// (ingest/lane_turns.h) gives the thread to another meanwhile, instead of
// leaving it idle. The work running now names its listener on its thread;
// a wait keeps the listener it began with and names it again as it goes on,
// whatever ran on the thread meanwhile.
//
// Threads: each thread has its own current listener.
#pragma once

#include <memory>

namespace morva::server {

class WaitListener {
 public:
  virtual void waits() = 0;
  virtual void goes_on() = 0;

 protected:
  ~WaitListener() = default;
};

// The listener of the work running on this thread now; null: none.
const std::shared_ptr<WaitListener>& current_wait_listener();
void set_current_wait_listener(std::shared_ptr<WaitListener> listener);

}  // namespace morva::server
