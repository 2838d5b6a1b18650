#include "http/parse_budget.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/channels/async.h"

namespace morva::server {

ParseLease::ParseLease(ParseLease&& other) noexcept
    : line_(std::move(other.line_)), bytes_(std::exchange(other.bytes_, 0)) {}

ParseLease& ParseLease::operator=(ParseLease&& other) noexcept {
  if (this != &other) {
    release();
    line_ = std::move(other.line_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ParseLease::release() {
  if (line_) line_->give_back(bytes_);
  line_.reset();
  bytes_ = 0;
}

// ---- ParseLine --------------------------------------------------------------

std::size_t ParseLine::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool ParseLine::take_if_room(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
    if (held + bytes > room_) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

bool ParseLine::try_take(std::uint64_t bytes) { return queued_.load() == 0 && take_if_room(bytes); }

void ParseLine::give_back(std::uint64_t bytes) {
  held_.fetch_sub(bytes);
  // Sequentially consistent with the waiter's count and look: either it
  // finds these bytes gone, or it is counted here and woken.
  if (queued_.load() > 0) wake_first();
}

// Only the first in line can take room; it wakes the next as it leaves.
void ParseLine::wake_first() {
  std::shared_ptr<Notifier> first;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) first = waiters_.begin()->second;
  }
  // Posts its resumption; a frame already gone left its notifier alone.
  if (first) first->wake();
}

boost::asio::awaitable<ParseLease> ParseLine::take(std::shared_ptr<ParseLine> line, std::uint64_t bytes) {
  auto notifier = std::make_shared<Notifier>(co_await boost::asio::this_coro::executor);
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(line->mutex_);
    ticket = line->next_ticket_++;
    line->waiters_.emplace(ticket, notifier);
    line->queued_.fetch_add(1);
  }
  // Out of the line however the wait ends: granted, cancelled, or the
  // coroutine destroyed with its io_context (the frame owns `line`, which
  // outlives this). The first in line hands the turn on as it leaves: the
  // next may fit beside it, or fit now that it is gone.
  struct Leave {
    ParseLine& line;
    std::uint64_t ticket;
    ~Leave() {
      std::shared_ptr<Notifier> next;
      {
        std::lock_guard lock(line.mutex_);
        const bool first = line.waiters_.begin()->first == ticket;
        line.waiters_.erase(ticket);
        line.queued_.fetch_sub(1);
        if (first && !line.waiters_.empty()) next = line.waiters_.begin()->second;
      }
      if (next) next->wake();
    }
  };
  {
    Leave leave{*line, ticket};
    for (;;) {
      {
        std::lock_guard lock(line->mutex_);
        if (line->waiters_.begin()->first == ticket && line->take_if_room(bytes)) break;
      }
      co_await notifier->wait();
    }
  }
  co_return ParseLease(std::move(line), bytes);
}

// ---- ParseBudget ------------------------------------------------------------

ParseBudget::ParseBudget(std::uint64_t small_reservation, std::uint64_t small_room, std::uint64_t large_room)
    : small_reservation_(small_reservation), small_(small_room), large_(large_room) {
  if (small_room < small_reservation) throw std::invalid_argument("the small room must hold a small reservation");
}

ParseLine& ParseBudget::line_for(std::uint64_t bytes) {
  if (bytes <= small_reservation_) return small_;
  if (bytes > large_.room()) {
    throw std::length_error("a parse reservation of " + std::to_string(bytes) + " bytes exceeds the budget's " +
                            std::to_string(large_.room()));
  }
  return large_;
}

ParseLease ParseBudget::try_reserve(std::uint64_t bytes) {
  ParseLine& line = line_for(bytes);
  if (!line.try_take(bytes)) return {};
  return ParseLease({shared_from_this(), &line}, bytes);
}

boost::asio::awaitable<ParseLease> ParseBudget::reserve(std::uint64_t bytes) {
  // The lease and the waiting frame own the budget: the frame may outlive
  // its caller's hold on it (destroyed with its io_context).
  return ParseLine::take({shared_from_this(), &line_for(bytes)}, bytes);
}

}  // namespace morva::server
