#include "ingest/batch_runs.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/channels/async.h"
#include "ingest/batch_answer_spill.h"

namespace morva::server {

BatchRuns::BatchRuns(std::size_t turns, std::shared_ptr<AnswerBudget> answer_disk)
    : turns_(std::max<std::size_t>(turns, 1)),
      answer_disk_(answer_disk ? std::move(answer_disk) : std::make_shared<AnswerBudget>(kBatchAnswerDiskBytes)) {}

BatchRuns::Running BatchRuns::begin_locked() {
  const std::uint64_t serial = next_serial_++;
  running_.insert(serial);
  // What a batch holds keeps the record alive: a batch may outlive the
  // server's routes by its last elements.
  class Ender {
   public:
    Ender(std::shared_ptr<BatchRuns> runs, std::uint64_t serial) : runs_(std::move(runs)), serial_(serial) {}
    Ender(const Ender&) = delete;
    Ender& operator=(const Ender&) = delete;
    ~Ender() { runs_->end(serial_); }

   private:
    const std::shared_ptr<BatchRuns> runs_;
    const std::uint64_t serial_;
  };
  return std::make_shared<Ender>(shared_from_this(), serial);
}

void BatchRuns::end(std::uint64_t serial) {
  WakerList::Snapshot enders;
  std::shared_ptr<Notifier> next;
  {
    std::lock_guard lock(mutex_);
    running_.erase(serial);
    enders = enders_.snapshot();
    if (!waiting_.empty()) next = waiting_.begin()->second;
  }
  // Posts their resumption; a frame already gone left its notifier alone.
  if (next) next->wake();
  WakerList::wake(enders);
}

boost::asio::awaitable<std::optional<BatchRuns::Running>> BatchRuns::take_turn() {
  const std::shared_ptr<BatchRuns> self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    if (closed()) co_return std::nullopt;
    if (waiting_.empty() && running_.size() < turns_) co_return begin_locked();
  }
  auto notifier = std::make_shared<Notifier>(co_await boost::asio::this_coro::executor);
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_ticket_++;
    waiting_.emplace(ticket, notifier);
  }
  // Out of the line however the wait ends: granted, refused, cancelled, or
  // the frame destroyed with its loop. The first hands the turn on as it
  // leaves: the next may find a turn free.
  struct Leave {
    BatchRuns& runs;
    std::uint64_t ticket;
    ~Leave() {
      std::shared_ptr<Notifier> next;
      {
        std::lock_guard lock(runs.mutex_);
        const bool first = runs.waiting_.begin()->first == ticket;
        runs.waiting_.erase(ticket);
        if (first && !runs.waiting_.empty()) next = runs.waiting_.begin()->second;
      }
      if (next) next->wake();
    }
  } leave{*self, ticket};
  for (;;) {
    std::optional<Running> turn;
    {
      std::lock_guard lock(mutex_);
      if (closed()) break;
      if (waiting_.begin()->first == ticket && running_.size() < turns_) turn = begin_locked();
    }
    if (turn) co_return turn;
    co_await notifier->wait();
  }
  co_return std::nullopt;
}

void BatchRuns::close() {
  std::vector<std::shared_ptr<Notifier>> refused;
  {
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
    for (const auto& [ticket, notifier] : waiting_) refused.push_back(notifier);
  }
  for (const auto& notifier : refused) notifier->wake();
}

std::size_t BatchRuns::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::size_t BatchRuns::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

boost::asio::awaitable<void> BatchRuns::began_ended() {
  auto notifier = std::make_shared<Notifier>(co_await boost::asio::this_coro::executor);
  std::shared_ptr<Waker> slot;
  // Off the list however the wait ends.
  struct Leave {
    BatchRuns& runs;
    std::shared_ptr<Waker>& slot;
    ~Leave() {
      std::lock_guard lock(runs.mutex_);
      runs.enders_.remove(slot);
    }
  } leave{*this, slot};
  std::uint64_t before = 0;
  {
    std::lock_guard lock(mutex_);
    before = next_serial_;
  }
  for (bool registered = false;;) {
    {
      std::lock_guard lock(mutex_);
      if (running_.empty() || *running_.begin() >= before) co_return;
      // On the list before the look above can miss an end: both happen
      // under the same mutex.
      if (!registered) enders_.replace(slot, notifier);
      registered = true;
    }
    co_await notifier->wait();
  }
}

}  // namespace morva::server
