#include "http/body_budget.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace morva::server {

std::string slow_body_message() {
  return "request body slower than " + std::to_string(kMinBodyRate / 1024) +
         " KiB/s while other requests waited; send it faster or retry";
}

struct BodyBudget::Claim {
  Claim(std::size_t bytes, const void* holder, std::function<void()> wake)
      : bytes(bytes), holder(holder), wake(std::move(wake)) {}

  std::size_t bytes;                 // set before it is asked; shrinks only once admitted, by its lease
  const void* holder;
  std::function<void()> wake;        // under mutex_ while queued
  std::atomic<bool> admitted{false};
  bool queued = false;               // under mutex_
  // Under mutex_: its entry among the arriving bodies, and whether its end
  // has been called.
  std::list<ClaimPtr>::iterator at;
  std::function<void()> end;
  bool ending = false;
  bool registered = false;           // its lease's own: whether it is among the arriving
  // The time by which it must have received more: written by its lease,
  // read under mutex_.
  std::atomic<Clock::rep> due{0};
};

BodyBudget::BodyBudget(std::size_t limit, std::size_t small_share)
    : limit_(limit), small_share_(std::min(small_share, limit / 4)) {}

bool BodyBudget::try_take(std::size_t bytes, std::size_t cap) {
  std::size_t held = held_.load();
  do {
    // A body larger than its lane (only in a budget smaller than the largest
    // body, as tests make) goes in alone.
    if (held + bytes > cap && !(bytes > cap && held == 0)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void BodyBudget::ask(const ClaimPtr& claim) {
  const bool small = is_small(claim->bytes);
  const bool nobody_ahead = small_waiting_.load() == 0 && (small || large_waiting_.load() == 0);
  if (nobody_ahead && try_take(claim->bytes, small ? limit_ : large_cap())) {
    claim->admitted.store(true);
    return;
  }
  std::vector<std::function<void()>> woken;
  {
    const auto lock = take_lock();
    claim->queued = true;
    if (small) {
      small_queue_.push_back(claim);
      ++small_waiting_;
    } else {
      auto turn = std::find_if(large_turns_.begin(), large_turns_.end(),
                               [&](const LargeTurn& t) { return t.holder == claim->holder; });
      if (turn == large_turns_.end()) {
        queue_turn_locked(LargeTurn{claim->holder, {claim}, ending_.contains(claim->holder)});
      } else {
        turn->claims.push_back(claim);
      }
      ++large_waiting_;
    }
    // Room may have come back between the look above and the count: a
    // give-back that saw no waiter admitted nobody.
    admit_waiting_locked(woken);
  }
  for (auto& wake : woken) wake();
}

bool BodyBudget::admit_locked(Claim& claim, std::size_t cap, std::vector<std::function<void()>>& woken) {
  if (!try_take(claim.bytes, cap)) return false;
  claim.queued = false;
  claim.admitted.store(true);
  if (claim.wake) woken.push_back(std::move(claim.wake));
  return true;
}

void BodyBudget::admit_waiting_locked(std::vector<std::function<void()>>& woken) {
  while (!small_queue_.empty() && admit_locked(*small_queue_.front(), limit_, woken)) {
    small_queue_.pop_front();
    --small_waiting_;
  }
  // Room goes to the small ones first.
  if (!small_queue_.empty()) return;
  while (!large_turns_.empty() && admit_locked(*large_turns_.front().claims.front(), large_cap(), woken)) {
    LargeTurn turn = std::move(large_turns_.front());
    large_turns_.pop_front();
    turn.claims.pop_front();
    --large_waiting_;
    if (!turn.claims.empty()) queue_turn_locked(std::move(turn));
  }
}

void BodyBudget::queue_turn_locked(LargeTurn turn) {
  const auto at = turn.stalled ? large_turns_.end()
                               : std::find_if(large_turns_.begin(), large_turns_.end(),
                                              [](const LargeTurn& t) { return t.stalled; });
  large_turns_.insert(at, std::move(turn));
}

void BodyBudget::mark_stalled_locked(const void* holder) {
  ++ending_[holder];
  auto turn = std::find_if(large_turns_.begin(), large_turns_.end(),
                           [&](const LargeTurn& t) { return t.holder == holder; });
  if (turn == large_turns_.end() || turn->stalled) return;
  LargeTurn moved = std::move(*turn);
  large_turns_.erase(turn);
  moved.stalled = true;
  large_turns_.push_back(std::move(moved));
}

void BodyBudget::leave_arriving_locked(Claim& claim) {
  arriving_.erase(claim.at);
  claim.registered = false;
  claim.end = nullptr;
  if (!claim.ending) return;
  auto ending = ending_.find(claim.holder);
  if (--ending->second == 0) ending_.erase(ending);
}

void BodyBudget::forget_waiting_locked(const ClaimPtr& claim) {
  claim->queued = false;
  if (is_small(claim->bytes)) {
    small_queue_.erase(std::find(small_queue_.begin(), small_queue_.end(), claim));
    --small_waiting_;
    return;
  }
  auto turn = std::find_if(large_turns_.begin(), large_turns_.end(),
                           [&](const LargeTurn& t) { return t.holder == claim->holder; });
  turn->claims.erase(std::find(turn->claims.begin(), turn->claims.end(), claim));
  if (turn->claims.empty()) large_turns_.erase(turn);
  --large_waiting_;
}

void BodyBudget::give_back(std::size_t bytes) {
  if (bytes == 0) return;
  held_.fetch_sub(bytes);
  // Paired with the count a waiter makes before its last look under the
  // lock: either it sees these bytes gone, or this sees it waiting.
  if (waiting() == 0) return;
  std::vector<std::function<void()>> woken;
  {
    const auto lock = take_lock();
    admit_waiting_locked(woken);
  }
  for (auto& wake : woken) wake();
}

BodyBudget::Clock::time_point BodyBudget::end_slow_bodies(Clock::time_point now) {
  if (waiting() == 0) return Clock::time_point::max();
  std::vector<std::function<void()>> ends;
  Clock::time_point next;
  {
    const auto lock = take_lock();
    // Dues only move later, and a body admitted from now on is due a grace
    // from now: nothing can have fallen behind before the last look's answer.
    if (now < next_look_) return next_look_;
    next = now + kBodyGrace;
    for (const ClaimPtr& claim : arriving_) {
      if (claim->ending) continue;
      const Clock::time_point due{Clock::duration(claim->due.load())};
      if (due <= now) {
        claim->ending = true;
        mark_stalled_locked(claim->holder);
        if (claim->end) ends.push_back(std::move(claim->end));
      } else {
        next = std::min(next, due);
      }
    }
    next_look_ = next;
  }
  for (auto& end : ends) end();
  return next;
}

BodyLease::BodyLease(std::shared_ptr<BodyBudget> budget, std::size_t bytes, const void* holder,
                     std::function<void()> wake)
    : budget_(std::move(budget)), claim_(std::make_shared<BodyBudget::Claim>(bytes, holder, std::move(wake))) {
  budget_->ask(claim_);
}

BodyLease& BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    claim_ = std::move(other.claim_);
  }
  return *this;
}

bool BodyLease::admitted() const { return claim_ && claim_->admitted.load(); }

std::size_t BodyLease::bytes() const { return admitted() ? claim_->bytes : 0; }

void BodyLease::start_arriving(std::function<void()> end, Clock::time_point now) {
  if (!admitted() || claim_->registered) return;
  claim_->due.store((now + kBodyGrace).time_since_epoch().count());
  claim_->registered = true;
  const auto lock = budget_->take_lock();
  claim_->end = std::move(end);
  budget_->arriving_.push_back(claim_);
  claim_->at = std::prev(budget_->arriving_.end());
}

void BodyLease::received(std::size_t bytes, Clock::time_point now) {
  if (!claim_ || !claim_->registered || bytes == 0) return;
  // Bytes at the minimum rate buy time, at most a grace ahead (what came
  // early does not excuse a later stall); a body behind stays behind until
  // it has made up for it, at most a grace of it (a pause while nobody
  // waited is not held against it for long).
  const Clock::time_point due{Clock::duration(claim_->due.load())};
  const auto earned = std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 1'000'000'000 / std::int64_t{kMinBodyRate}));
  const Clock::time_point next = std::min(std::max(due, now - kBodyGrace) + earned, now + kBodyGrace);
  claim_->due.store(next.time_since_epoch().count());
}

void BodyLease::arrived(std::size_t size) {
  if (!admitted()) return;
  std::size_t extra = 0;
  if (size < claim_->bytes) {
    extra = claim_->bytes - size;
    claim_->bytes = size;
  }
  if (claim_->registered) {
    const auto lock = budget_->take_lock();
    budget_->leave_arriving_locked(*claim_);
  }
  budget_->give_back(extra);
}

void BodyLease::release() {
  if (!claim_) return;
  BodyBudget& budget = *budget_;
  if (claim_->admitted.load() && !claim_->registered) {
    budget.give_back(claim_->bytes);
  } else {
    std::vector<std::function<void()>> woken;
    {
      const auto lock = budget.take_lock();
      if (claim_->queued) {
        budget.forget_waiting_locked(claim_);
      } else {
        budget.held_.fetch_sub(claim_->bytes);
      }
      if (claim_->registered) budget.leave_arriving_locked(*claim_);
      // Room given back, or a large body gone from the head of its turn.
      budget.admit_waiting_locked(woken);
    }
    for (auto& wake : woken) wake();
  }
  claim_.reset();
  budget_.reset();
}

}  // namespace morva::server
