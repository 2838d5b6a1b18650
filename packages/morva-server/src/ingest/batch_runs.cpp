#include "ingest/batch_runs.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/channels/async.h"
#include "ingest/batch_answer_spill.h"

namespace morva::server {

namespace {

// What a batch holds while it runs (a turn, a lane): `leave` runs once it
// lets go. What it holds keeps the record alive: a batch may outlive the
// server's routes by its last elements.
template <class Leave>
std::shared_ptr<void> held_until_let_go(std::shared_ptr<BatchRuns> runs, Leave leave) {
  class Held {
   public:
    Held(std::shared_ptr<BatchRuns> runs, Leave leave) : runs_(std::move(runs)), leave_(std::move(leave)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { leave_(*runs_); }

   private:
    const std::shared_ptr<BatchRuns> runs_;
    Leave leave_;
  };
  return std::make_shared<Held>(std::move(runs), std::move(leave));
}

}  // namespace

BatchRuns::BatchRuns(std::size_t turns, std::shared_ptr<AnswerBudget> answer_disk,
                     std::vector<boost::asio::any_io_executor> lane_threads)
    : turns_(std::max<std::size_t>(turns, 1)),
      lane_threads_(std::move(lane_threads)),
      placed_(std::make_unique<std::atomic<std::size_t>[]>(lane_threads_.size())),
      answer_disk_(answer_disk ? std::move(answer_disk) : std::make_shared<AnswerBudget>(kBatchAnswerDiskBytes)) {}

BatchRuns::Running BatchRuns::begin_locked() {
  const std::uint64_t serial = next_serial_++;
  running_.insert(serial);
  return held_until_let_go(shared_from_this(), [serial](BatchRuns& runs) { runs.end(serial); });
}

void BatchRuns::end(std::uint64_t serial) {
  WakerList::Snapshot enders;
  std::shared_ptr<Notifier> next;
  {
    std::lock_guard lock(mutex_);
    running_.erase(serial);
    enders = enders_.snapshot();
    if (!turn_line_.waiting.empty()) next = turn_line_.waiting.begin()->second;
  }
  // Posts their resumption; a frame already gone left its notifier alone.
  if (next) next->wake();
  WakerList::wake(enders);
}

template <class Grant, class Refused>
boost::asio::awaitable<std::optional<std::shared_ptr<void>>> BatchRuns::wait_in_line(Line& line, Grant grant,
                                                                                    Refused refused) {
  {
    // Nobody ahead: no line to wait in.
    std::lock_guard lock(mutex_);
    if (refused()) co_return std::nullopt;
    if (line.waiting.empty()) {
      if (std::optional<std::shared_ptr<void>> granted = grant()) co_return granted;
    }
  }
  const std::shared_ptr<BatchRuns> self = shared_from_this();
  auto notifier = std::make_shared<Notifier>(co_await boost::asio::this_coro::executor);
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = line.next_ticket++;
    line.waiting.emplace(ticket, notifier);
  }
  // Out of the line however the wait ends: granted, refused, cancelled, or
  // the frame destroyed with its loop. The first hands the look on as it
  // leaves: the next may find a place free.
  struct Leave {
    BatchRuns& runs;
    Line& line;
    std::uint64_t ticket;
    ~Leave() {
      std::shared_ptr<Notifier> next;
      {
        std::lock_guard lock(runs.mutex_);
        const bool first = line.waiting.begin()->first == ticket;
        line.waiting.erase(ticket);
        if (first && !line.waiting.empty()) next = line.waiting.begin()->second;
      }
      if (next) next->wake();
    }
  } leave{*self, line, ticket};
  for (;;) {
    std::optional<std::shared_ptr<void>> granted;
    {
      std::lock_guard lock(mutex_);
      if (refused()) break;
      if (line.waiting.begin()->first == ticket) granted = grant();
    }
    if (granted) co_return granted;
    co_await notifier->wait();
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<BatchRuns::Running>> BatchRuns::take_turn() {
  co_return co_await wait_in_line(
      turn_line_,
      [this]() -> std::optional<Running> {
        if (running_.size() >= turns_) return std::nullopt;
        return begin_locked();
      },
      [this] { return closed(); });
}

std::optional<BatchRuns::Lane> BatchRuns::place_on_lane() {
  if (lane_threads_.empty()) return std::nullopt;
  std::size_t lane = 0;
  {
    // Two batches choosing at once must not both see the same lane empty.
    std::lock_guard lock(mutex_);
    for (std::size_t other = 1; other < lane_threads_.size(); ++other) {
      if (placed_[other].load(std::memory_order_relaxed) < placed_[lane].load(std::memory_order_relaxed)) {
        lane = other;
      }
    }
    placed_[lane].fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::size_t>& placed = placed_[lane];
  auto held = held_until_let_go(shared_from_this(), [&placed](BatchRuns&) {
    placed.fetch_sub(1, std::memory_order_relaxed);
  });
  return Lane{std::move(held), lane_threads_[lane], &placed};
}

void BatchRuns::close() {
  std::vector<std::shared_ptr<Notifier>> refused;
  {
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
    for (const auto& [ticket, notifier] : turn_line_.waiting) refused.push_back(notifier);
  }
  for (const auto& notifier : refused) notifier->wake();
}

std::size_t BatchRuns::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::size_t BatchRuns::waiting() const {
  std::lock_guard lock(mutex_);
  return turn_line_.waiting.size();
}

std::size_t BatchRuns::in_lanes() const {
  std::size_t placed = 0;
  for (std::size_t lane = 0; lane < lane_threads_.size(); ++lane) placed += placed_[lane].load();
  return placed;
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
