#include "http/parse_budget.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/channels/async.h"

namespace morva::server {

ParseLease::ParseLease(ParseLease&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

ParseLease& ParseLease::operator=(ParseLease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ParseLease::release() {
  if (budget_) budget_->give_back(bytes_);
  budget_.reset();
  bytes_ = 0;
}

std::size_t ParseBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return tickets_.size();
}

bool ParseBudget::add_if_room(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
    if (held != 0 && held + bytes > limit_) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

ParseLease ParseBudget::try_reserve(std::size_t text_bytes) {
  if (text_bytes > kSmallParseText && queued_.load() > 0) return {};
  const std::uint64_t bytes = reservation(text_bytes);
  if (!add_if_room(bytes)) return {};
  return ParseLease(shared_from_this(), bytes);
}

void ParseBudget::give_back(std::uint64_t bytes) {
  held_.fetch_sub(bytes);
  // Sequentially consistent with the waiter's count and look: either it
  // finds these bytes gone, or it is counted here and woken.
  if (queued_.load() > 0) wake_waiters();
}

void ParseBudget::wake_waiters() {
  WakerList::Snapshot waiting;
  {
    std::lock_guard lock(mutex_);
    waiting = waiters_.snapshot();
  }
  WakerList::wake(waiting);
}

boost::asio::awaitable<ParseLease> ParseBudget::reserve(std::size_t text_bytes) {
  const std::uint64_t bytes = reservation(text_bytes);
  // The frame may outlive its caller's hold on the budget (destroyed with
  // its io_context), and leaving the queue touches it.
  const auto self = shared_from_this();
  auto notifier = std::make_shared<Notifier>(co_await boost::asio::this_coro::executor);
  std::shared_ptr<Waker> slot;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    tickets_.insert(ticket);
    queued_.fetch_add(1);
    waiters_.replace(slot, notifier);
  }
  // Out of the queue however the wait ends: granted, cancelled, or the
  // coroutine destroyed with its io_context. A first in line that leaves
  // without its turn hands the turn on.
  struct Leave {
    ParseBudget& budget;
    std::shared_ptr<Waker>& slot;
    std::uint64_t ticket;
    WakerList::Snapshot wake_next;
    ~Leave() {
      {
        std::lock_guard lock(budget.mutex_);
        const bool first = *budget.tickets_.begin() == ticket;
        budget.tickets_.erase(ticket);
        budget.queued_.fetch_sub(1);
        budget.waiters_.remove(slot);
        if (first) wake_next = budget.waiters_.snapshot();
      }
      if (wake_next) WakerList::wake(wake_next);
    }
  };
  bool granted = false;
  {
    Leave leave{*this, slot, ticket, nullptr};
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        granted = *tickets_.begin() == ticket && add_if_room(bytes);
      }
      // Leaving wakes the next in line, which may fit beside this one.
      if (granted) break;
      co_await notifier->wait();
    }
  }
  co_return ParseLease(self, bytes);
}

}  // namespace morva::server
