/*
 * Keeps the total of head bytes that connections share. A lease draws from its connection's
 * allowance first; once that runs short, it makes an Entry and takes from the HeadBudget under its
 * mutex, and held_ stays the sum of the entries' held. Wants that do not fit wait in queue_ and
 * are granted front first whenever room is given back. Leases whose requests await their clients
 * are filed in awaiting_ by time, and the oldest stalled ones are ended while wants lack room.
 * Wakes and ends are moved out under the lock and called after it is dropped.
 */
#include "http/head_budget.h"

#include <algorithm>
#include <utility>

namespace morva::server {

std::size_t HeadBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t HeadBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void HeadBudget::take_locked(Entry& entry, std::size_t bytes) {
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  entry.held += bytes;
}

// Grants strictly from the front: the first want that does not fit stops it. Example: limit 1000,
// held 900, wants of 200 then 50. Neither is granted, though 50 would fit, so the large want is
// not passed over.
void HeadBudget::grant_locked(std::vector<std::function<void()>>& woken) {
  while (!queue_.empty() && held_ + queue_.front()->wanted <= limit_) {
    Entry& entry = *queue_.front();
    queue_.pop_front();
    wanted_ -= entry.wanted;
    take_locked(entry, std::exchange(entry.wanted, 0));
    woken.push_back(std::move(entry.wake));
    entry.wake = nullptr;
  }
}

// Walks oldest first, in the multimap's order. Ended heads free nothing here: their bytes count as
// room from now on and come back only when their leases give them back. Example: limit 1000, held
// 1000, wanted 300, two stalled heads of 200 each. Both are ended (ending 400), and then 1300 <=
// 1400 returns max.
HeadBudget::Clock::time_point HeadBudget::end_stalled_locked(Clock::time_point now, std::size_t wanted,
                                                             std::vector<std::function<void()>>& ends) {
  for (auto& [since, entry] : awaiting_) {
    // What the heads already being ended give back counts as room.
    if (held_ + wanted <= limit_ + ending_bytes_) return Clock::time_point::max();
    if (entry->ending) continue;
    if (since + stall_ > now) return since + stall_;
    entry->ending = true;
    ending_bytes_ += entry->held;
    ends.push_back(std::move(entry->end));
    entry->end = nullptr;
  }
  // Short still, and no head awaits its client now: one that begins to may
  // stall unseen, so the waiter looks again at least this often.
  return held_ + wanted <= limit_ + ending_bytes_ ? Clock::time_point::max() : now + stall_;
}

void HeadBudget::forget_awaiting_locked(Entry& entry) {
  if (!entry.is_awaiting) return;
  // Its bytes no longer count as room to come; the min keeps the count from wrapping below 0.
  if (entry.ending) ending_bytes_ -= std::min(ending_bytes_, entry.held);
  awaiting_.erase(entry.awaiting);
  entry.is_awaiting = false;
  entry.ending = false;
  entry.end = nullptr;
}

// The moved-from lease keeps no account, allowance or entry, so its release does nothing.
HeadLease::HeadLease(HeadLease&& other) noexcept
    : account_(std::move(other.account_)), own_(std::exchange(other.own_, 0)), entry_(std::move(other.entry_)) {}

HeadLease& HeadLease::operator=(HeadLease&& other) noexcept {
  if (this != &other) {
    release();
    account_ = std::move(other.account_);
    own_ = std::exchange(other.own_, 0);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

std::size_t HeadLease::bytes() const {
  if (!entry_) return own_;
  std::lock_guard lock(account_->budget_->mutex_);
  return own_ + entry_->held;
}

HeadTurn HeadLease::hold(std::size_t bytes, std::function<void()> wake, Clock::time_point now) {
  HeadTurn turn;
  if (!account_) {
    turn.taken = true;
    return turn;
  }
  // The allowance is drawn only while the head has no entry: once it takes from the total, it
  // grows from the total only. Example: with 16 KiB of allowance left and bytes of 20 KiB, own
  // becomes 16 KiB and 4 KiB is asked of the total.
  if (!entry_ && own_ < bytes) {
    const std::size_t own = std::min(account_->allowance_left_, bytes - own_);
    account_->allowance_left_ -= own;
    own_ += own;
  }
  if (own_ >= bytes) {
    turn.taken = true;
    return turn;
  }
  HeadBudget& budget = *account_->budget_;
  // Held by pointer so that its address, kept in queue_ and awaiting_, stays the same when the
  // lease moves.
  if (!entry_) entry_ = std::make_unique<HeadBudget::Entry>();
  HeadBudget::Entry& entry = *entry_;
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lock(budget.mutex_);
    const std::size_t held = own_ + entry.held;
    // Already granted, or asked for less than it holds.
    if (held >= bytes) {
      if (entry.wanted > 0) {
        budget.wanted_ -= entry.wanted;
        budget.queue_.erase(std::find(budget.queue_.begin(), budget.queue_.end(), &entry));
        entry.wanted = 0;
        entry.wake = nullptr;
      }
      turn.taken = true;
      return turn;
    }
    const std::size_t more = bytes - held;
    // Room is taken at once only when the queue is empty, so a newcomer never goes ahead of the
    // wants that wait.
    if (entry.wanted == 0 && budget.queue_.empty() && budget.held_ + more <= budget.limit_) {
      budget.take_locked(entry, more);
      turn.taken = true;
      return turn;
    }
    // Kept under the same lock as the look: a grant in between cannot be missed.
    if (entry.wanted == 0) budget.queue_.push_back(&entry);
    // A repeated ask keeps its place in the queue and replaces its want. Example: a want of 300
    // that now needs 500 adds 200 to wanted_.
    budget.wanted_ += more - entry.wanted;
    entry.wanted = more;
    entry.wake = std::move(wake);
    // Stalled heads are ended for all the queued wants together, not for this one alone.
    turn.ask_again = budget.end_stalled_locked(now, budget.wanted_, ends);
  }
  for (auto& end : ends) end();
  return turn;
}

bool HeadLease::try_hold(std::size_t bytes, Clock::time_point now) {
  if (!account_) return true;
  if (!entry_ && own_ < bytes) {
    const std::size_t own = std::min(account_->allowance_left_, bytes - own_);
    account_->allowance_left_ -= own;
    own_ += own;
  }
  if (own_ >= bytes) return true;
  HeadBudget& budget = *account_->budget_;
  if (!entry_) entry_ = std::make_unique<HeadBudget::Entry>();
  std::vector<std::function<void()>> ends;
  bool taken = false;
  {
    std::lock_guard lock(budget.mutex_);
    const std::size_t held = own_ + entry_->held;
    const std::size_t more = held >= bytes ? 0 : bytes - held;
    // Never ahead of the wants that wait.
    if (more == 0 || (budget.queue_.empty() && budget.held_ + more <= budget.limit_)) {
      budget.take_locked(*entry_, more);
      taken = true;
    } else {
      // Refused now; the stalled heads make room for the next one.
      budget.end_stalled_locked(now, budget.wanted_ + more, ends);
    }
  }
  for (auto& end : ends) end();
  return taken;
}

// Runs under the budget's mutex, with an entry. The want is withdrawn first, so the grant below
// cannot hand this entry room. The bytes given back are capped at what the entry holds.
void HeadLease::give_back_locked(std::size_t bytes, std::vector<std::function<void()>>& woken) {
  HeadBudget& budget = *account_->budget_;
  HeadBudget::Entry& entry = *entry_;
  if (entry.wanted > 0) {
    budget.wanted_ -= entry.wanted;
    budget.queue_.erase(std::find(budget.queue_.begin(), budget.queue_.end(), &entry));
    entry.wanted = 0;
    entry.wake = nullptr;
  }
  bytes = std::min(bytes, entry.held);
  if (entry.ending) budget.ending_bytes_ -= std::min(budget.ending_bytes_, bytes);
  entry.held -= bytes;
  budget.held_ -= bytes;
  budget.grant_locked(woken);
}

// Example: own 16 KiB, entry 8 KiB, bytes 10 KiB. The entry's 8 KiB go back to the total, then 6
// KiB go to the allowance, leaving own at 10 KiB.
void HeadLease::shrink_to(std::size_t bytes) {
  if (!account_) return;
  std::vector<std::function<void()>> woken;
  if (entry_) {
    std::lock_guard lock(account_->budget_->mutex_);
    const std::size_t held = own_ + entry_->held;
    // The total's part goes first: others may wait for it.
    give_back_locked(held > bytes ? std::min(held - bytes, entry_->held) : 0, woken);
  }
  const std::size_t total = own_ + (entry_ ? entry_->held : 0);
  if (total > bytes) {
    const std::size_t back = std::min(own_, total - bytes);
    own_ -= back;
    account_->allowance_left_ += back;
  }
  for (auto& wake : woken) wake();
}

// Filing again replaces the earlier filing, with its time and its end.
void HeadLease::await_client(std::function<void()> end, Clock::time_point now) {
  if (!entry_) return;  // holds nothing of the total: ending it would free nothing
  HeadBudget& budget = *account_->budget_;
  std::lock_guard lock(budget.mutex_);
  budget.forget_awaiting_locked(*entry_);
  entry_->end = std::move(end);
  entry_->awaiting = budget.awaiting_.emplace(now, entry_.get());
  entry_->is_awaiting = true;
}

void HeadLease::stop_awaiting() {
  if (!entry_) return;
  std::lock_guard lock(account_->budget_->mutex_);
  account_->budget_->forget_awaiting_locked(*entry_);
}

void HeadLease::release() {
  if (!account_) return;
  std::vector<std::function<void()>> woken;
  if (entry_) {
    std::lock_guard lock(account_->budget_->mutex_);
    // This runs before the give-back. Forgetting clears `ending` and takes the entry's bytes out
    // of ending_bytes_ once, so give_back_locked does not take them out again.
    account_->budget_->forget_awaiting_locked(*entry_);
    give_back_locked(entry_->held, woken);
  }
  entry_.reset();
  account_->allowance_left_ += std::exchange(own_, 0);
  for (auto& wake : woken) wake();
}

}  // namespace morva::server
