#include "http/body_budget.h"

#include <algorithm>
#include <utility>

namespace morva::server {

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void BodyBudget::give_back_head_locked(std::size_t bytes, std::vector<std::function<void()>>& woken) {
  held_ -= std::min(bytes, held_);
  if (held_ >= limit_) return;
  for (auto& [holder, wake] : waiting_) woken.push_back(std::move(wake));
  waiting_.clear();
}

BodyBudget::Clock::time_point BodyBudget::end_stalled(Clock::time_point now,
                                                      std::vector<std::function<void()>>& ends) {
  // Without a bound, a body that begins to arrive while a holder waits could
  // stall unseen: the waiter looks again at least this often.
  Clock::time_point next_look = now + stall_;
  std::size_t ending_bytes = 0;
  std::vector<std::pair<Clock::time_point, Arriving*>> stalled;
  for (auto& [id, body] : arriving_) {
    if (body.ending) {
      ending_bytes += body.bytes;
      continue;
    }
    // Held back by the server: its client could not have sent.
    if (body.withheld || (body.sent_unread && body.sent_unread())) continue;
    const Clock::time_point since = body.progress;
    if (since + stall_ <= now) {
      stalled.emplace_back(since, &body);
    } else {
      next_look = std::min(next_look, since + stall_);
    }
  }
  std::sort(stalled.begin(), stalled.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [since, body] : stalled) {
    if (held_ - std::min(held_, ending_bytes) < limit_) break;
    body->ending = true;
    ending_bytes += body->bytes;
    ends.push_back(std::move(body->end));
  }
  return next_look;
}

BodyHolder::~BodyHolder() {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(budget_->mutex_);
    budget_->waiting_.erase(this);
    give_back_locked(bytes_, woken);
  }
  for (auto& wake : woken) wake();
}

void BodyHolder::take(std::size_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  take_locked(bytes);
}

void BodyHolder::take_locked(std::size_t bytes) {
  if (bytes == 0) return;
  if (bytes_ == 0) {
    ticket_ = budget_->next_ticket_++;
    budget_->holders_.insert(ticket_);
  }
  bytes_ += bytes;
  budget_->held_ += bytes;
}

void BodyHolder::give_back(std::size_t bytes) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(budget_->mutex_);
    give_back_locked(bytes, woken);
  }
  for (auto& wake : woken) wake();
}

void BodyHolder::give_back_locked(std::size_t bytes, std::vector<std::function<void()>>& woken) {
  bytes = std::min(bytes, bytes_);
  if (bytes == 0) return;
  bytes_ -= bytes;
  budget_->held_ -= bytes;
  bool oldest_gone = false;
  if (bytes_ == 0) {
    oldest_gone = !budget_->holders_.empty() && *budget_->holders_.begin() == ticket_;
    budget_->holders_.erase(ticket_);
  }
  // Either may let a waiting holder read: there is room, or it is the oldest now.
  if (budget_->held_ < budget_->limit_ || oldest_gone) {
    for (auto& [holder, wake] : budget_->waiting_) woken.push_back(std::move(wake));
    budget_->waiting_.clear();
  }
}

BodyTurn BodyHolder::may_read(std::function<void()> wake, Clock::time_point now) {
  std::vector<std::function<void()>> ends;
  BodyTurn turn;
  {
    std::lock_guard lock(budget_->mutex_);
    if (bytes_ == 0 || budget_->held_ < budget_->limit_ || *budget_->holders_.begin() == ticket_) {
      budget_->waiting_.erase(this);
      turn.read = true;
      return turn;
    }
    // Kept under the same lock as the look: a give-back in between cannot be missed.
    budget_->waiting_[this] = std::move(wake);
    turn.ask_again = budget_->end_stalled(now, ends);
  }
  for (auto& end : ends) end();
  return turn;
}

BodyLease::BodyLease(BodyLease&& other) noexcept
    : holder_(std::move(other.holder_)),
      end_(std::move(other.end_)),
      sent_unread_(std::move(other.sent_unread_)),
      bytes_(std::exchange(other.bytes_, 0)),
      body_(std::exchange(other.body_, 0)),
      arrived_(other.arrived_),
      withheld_(other.withheld_),
      head_(other.head_) {}

BodyLease& BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
    release();
    holder_ = std::move(other.holder_);
    end_ = std::move(other.end_);
    sent_unread_ = std::move(other.sent_unread_);
    bytes_ = std::exchange(other.bytes_, 0);
    body_ = std::exchange(other.body_, 0);
    arrived_ = other.arrived_;
    withheld_ = other.withheld_;
    head_ = other.head_;
  }
  return *this;
}

void BodyLease::grow_to(std::size_t bytes, Clock::time_point now) {
  if (!holder_ || bytes <= bytes_) return;
  BodyBudget& budget = *holder_->budget_;
  std::lock_guard lock(budget.mutex_);
  if (head_) {
    budget.held_ += bytes - bytes_;
    bytes_ = bytes;
    return;
  }
  holder_->take_locked(bytes - bytes_);
  bytes_ = bytes;
  if (arrived_ || !end_) return;
  if (body_ == 0) {
    body_ = budget.next_body_++;
    budget.arriving_.emplace(body_, BodyBudget::Arriving{0, {}, withheld_, false, end_, sent_unread_});
  }
  BodyBudget::Arriving& body = budget.arriving_.at(body_);
  body.bytes = bytes_;
  body.progress = now;
}

void BodyLease::arrived() {
  arrived_ = true;
  if (body_ == 0) return;
  std::lock_guard lock(holder_->budget_->mutex_);
  forget_locked();
}

void BodyLease::set_withheld(bool withheld, Clock::time_point now) {
  if (withheld_ == withheld) return;
  withheld_ = withheld;
  if (body_ == 0) return;
  std::lock_guard lock(holder_->budget_->mutex_);
  BodyBudget::Arriving& body = holder_->budget_->arriving_.at(body_);
  body.withheld = withheld;
  // Its time runs again from now: meanwhile the client could not send.
  if (!withheld) body.progress = now;
}

void BodyLease::forget_locked() {
  if (body_ == 0) return;
  holder_->budget_->arriving_.erase(body_);
  body_ = 0;
}

void BodyLease::release() {
  if (!holder_) return;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(holder_->budget_->mutex_);
    forget_locked();
    if (head_) {
      holder_->budget_->give_back_head_locked(bytes_, woken);
    } else {
      holder_->give_back_locked(bytes_, woken);
    }
  }
  bytes_ = 0;
  for (auto& wake : woken) wake();
}

}  // namespace morva::server
