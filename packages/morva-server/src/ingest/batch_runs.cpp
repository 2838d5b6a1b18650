#include "ingest/batch_runs.h"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/channels/async.h"

namespace morva::server {

BatchRuns::Running BatchRuns::begin(std::shared_ptr<Waker> woken) {
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    serial = next_serial_++;
    running_.emplace(serial, std::move(woken));
  }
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
  {
    std::lock_guard lock(mutex_);
    running_.erase(serial);
    enders = enders_.snapshot();
  }
  WakerList::wake(enders);
}

void BatchRuns::stop_waiting() {
  std::vector<std::shared_ptr<Waker>> woken;
  {
    std::lock_guard lock(mutex_);
    stopped_.store(true, std::memory_order_release);
    for (const auto& [serial, waker] : running_) {
      if (waker) woken.push_back(waker);
    }
  }
  for (const auto& waker : woken) waker->wake();
}

std::size_t BatchRuns::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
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
      if (running_.empty() || running_.begin()->first >= before) co_return;
      // On the list before the look above can miss an end: both happen
      // under the same mutex.
      if (!registered) enders_.replace(slot, notifier);
      registered = true;
    }
    co_await notifier->wait();
  }
}

}  // namespace morva::server
