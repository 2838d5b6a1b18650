#include "session/left_behind.h"

namespace morva::server {

// Made by the first list that leaves its charge with an entry.
struct LeftBehind::Charge {
  std::shared_ptr<KeptMemory> memory;
  std::atomic<std::uint64_t> bytes{0};
};

LeftBehind::~LeftBehind() {
  std::unique_ptr<Charge> left(charge_.load(std::memory_order_acquire));
  if (left) left->memory->release_left_behind(left->bytes.load(std::memory_order_relaxed));
}

std::uint64_t LeftBehind::leave_on_drop(long holders, const std::shared_ptr<KeptCharge>& charge,
                                        std::uint64_t bytes) const {
  // One test of a count on the path of every drop; the rest only for an
  // entry an answer holds.
  if (holders == 1 || !charge) return 0;
  Charge* left = charge_.load(std::memory_order_acquire);
  if (!left) {
    // Two lists of two sessions may share an entry (a copied session put
    // into a store), each under its own lock: one of them makes the charge.
    auto made = std::make_unique<Charge>();
    made->memory = charge->memory;
    if (charge_.compare_exchange_strong(left, made.get(), std::memory_order_acq_rel)) left = made.release();
  }
  // Only one account's charge stays with an entry (stores share none in
  // practice); another's is released as the list drops it.
  if (left->memory != charge->memory) return 0;
  left->bytes.fetch_add(bytes, std::memory_order_relaxed);
  return bytes;
}

}  // namespace morva::server
