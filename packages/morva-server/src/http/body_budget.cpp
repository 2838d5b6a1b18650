#include "http/body_budget.h"

#include <algorithm>
#include <utility>

namespace morva::server {

void BodyBudget::take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ += bytes;
}

void BodyBudget::give_back(std::size_t bytes) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, bytes);
    if (held_ < limit_) woken.swap(waiting_);
  }
  for (auto& wake : woken) wake();
}

bool BodyBudget::may_read(std::size_t holding, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (holding == 0 || held_ < limit_) return true;
  // Kept under the same lock as the look: a give-back in between cannot be missed.
  waiting_.push_back(std::move(wake));
  return false;
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

BodyLease::BodyLease(BodyLease&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyLease& BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BodyLease::grow_to(std::size_t bytes) {
  if (!budget_ || bytes <= bytes_) return;
  budget_->take(bytes - bytes_);
  bytes_ = bytes;
}

void BodyLease::release() {
  if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
  bytes_ = 0;
}

}  // namespace morva::server
