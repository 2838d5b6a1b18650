// The charge a kept entry carries once its list dropped it while others still
// pointed to it (an answer writing it): what is kept alive is what is
// counted, so the entry's bytes stay in the list's account, as left behind
// (KeptMemory::leave_behind), until the last pointer lets go and the entry,
// with this member, is destroyed.
//
// One member of every kind of shared kept entry (kept events, kept findings),
// one pointer in each: the rest is made only when a list leaves a charge.
//
// Threads: a list leaves its charge under its session's write lock; the
// entry's other holders may read left_behind() meanwhile, from any thread;
// the charge is released on whichever thread lets go last (shared_ptr's
// count orders every charge left before that).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "session/kept_memory.h"

namespace morva::server {

class LeftBehind {
 public:
  LeftBehind() = default;
  LeftBehind(const LeftBehind&) = delete;
  LeftBehind& operator=(const LeftBehind&) = delete;
  // Releases whatever charge was left here.
  ~LeftBehind();

  // A list that charged the entry dropped it while others still pointed to
  // it: it is still charged, until the last of them lets go.
  bool left_behind() const { return charge_.load(std::memory_order_acquire) != nullptr; }

  // By a list about to drop the entry this belongs to, which `holders`
  // pointers hold (the list's own among them), with `charge` the list's (null
  // when unattached) and `bytes` what the list charged for it: the bytes that
  // now stay charged with the entry, 0 when none do (nobody else holds it, or
  // another account's charge stays with it already, so this one's goes).
  std::uint64_t leave_on_drop(long holders, const std::shared_ptr<KeptCharge>& charge, std::uint64_t bytes) const;

 private:
  struct Charge;
  mutable std::atomic<Charge*> charge_{nullptr};
};

}  // namespace morva::server
