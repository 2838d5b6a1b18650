#include "http/body_budget.h"

#include <algorithm>
#include <utility>

namespace morva::server {

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void BodyHolder::take(std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(budget_->mutex_);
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
    bytes = std::min(bytes, bytes_);
    if (bytes == 0) return;
    bytes_ -= bytes;
    budget_->held_ -= bytes;
    bool oldest_gone = false;
    if (bytes_ == 0) {
      oldest_gone = budget_->holders_.begin() != budget_->holders_.end() && *budget_->holders_.begin() == ticket_;
      budget_->holders_.erase(ticket_);
    }
    // Either may let a waiting holder read: there is room, or it is the oldest now.
    if (budget_->held_ < budget_->limit_ || oldest_gone) woken.swap(budget_->waiting_);
  }
  for (auto& wake : woken) wake();
}

bool BodyHolder::may_read(std::function<void()> wake) {
  std::lock_guard lock(budget_->mutex_);
  if (bytes_ == 0 || budget_->held_ < budget_->limit_ || *budget_->holders_.begin() == ticket_) return true;
  // Kept under the same lock as the look: a give-back in between cannot be missed.
  budget_->waiting_.push_back(std::move(wake));
  return false;
}

BodyLease::BodyLease(BodyLease&& other) noexcept
    : holder_(std::move(other.holder_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyLease& BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
    release();
    holder_ = std::move(other.holder_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BodyLease::grow_to(std::size_t bytes) {
  if (!holder_ || bytes <= bytes_) return;
  holder_->take(bytes - bytes_);
  bytes_ = bytes;
}

void BodyLease::release() {
  if (holder_ && bytes_ > 0) holder_->give_back(bytes_);
  bytes_ = 0;
}

}  // namespace morva::server
