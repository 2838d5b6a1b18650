#include "morva/server/sync/fair_rw_lock.h"

#include <algorithm>
#include <condition_variable>

#include <boost/asio/this_coro.hpp>

#include "morva/server/channels/async.h"

namespace morva::server {

// One queued acquisition. Exactly one of `notifier` (a coroutine) or the
// condition variable (a blocked thread) is used to say it may go on. All
// flags are guarded by FairRwLock::mutex_.
struct FairRwLock::Waiter {
  explicit Waiter(Mode m) : mode(m) {}
  Mode mode;
  bool granted = false;   // the lock was taken for it
  bool woken = false;     // told to take the lock, and not yet back
  bool overtaken = false; // found it taken once woken: the next turn is granted
  std::shared_ptr<Notifier> notifier;
  std::condition_variable cv;
};

FairRwLock::~FairRwLock() = default;

bool FairRwLock::free_for(Mode mode) const {
  return mode == Mode::Shared ? !writer_ : !writer_ && readers_ == 0;
}

void FairRwLock::take(Mode mode) {
  if (mode == Mode::Exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

bool FairRwLock::acquire_or_enqueue(Mode mode, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  // Nobody may overtake a queued waiter, even a reader while readers hold the
  // lock, unless the waiter was woken and is not running yet.
  if (free_for(mode) && (queue_.empty() || queue_.front()->woken)) {
    take(mode);
    return true;
  }
  if (waiter) queue_.push_back(waiter);
  return false;
}

void FairRwLock::grant_front_locked() {
  for (auto it = queue_.begin(); it != queue_.end();) {
    Waiter& waiter = **it;
    // A writer goes only from the front, and alone.
    const bool at_front = it == queue_.begin();
    if (waiter.mode == Mode::Exclusive && !at_front) return;
    if (waiter.woken) {
      if (waiter.mode == Mode::Exclusive) return;
      ++it;
      continue;
    }
    if (!free_for(waiter.mode)) return;
    // Both wake-ups only schedule the waiter; neither runs it here.
    if (!waiter.notifier || waiter.overtaken) {
      take(waiter.mode);
      waiter.granted = true;
      if (waiter.notifier) {
        waiter.notifier->wake();
      } else {
        waiter.cv.notify_one();
      }
      it = queue_.erase(it);
    } else {
      waiter.woken = true;
      waiter.notifier->wake();
      ++it;
    }
    if (waiter.mode == Mode::Exclusive) return;
  }
}

void FairRwLock::release(Mode mode) {
  std::lock_guard lock(mutex_);
  if (mode == Mode::Exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  grant_front_locked();
}

void FairRwLock::abandon(const std::shared_ptr<Waiter>& waiter) {
  std::unique_lock lock(mutex_);
  if (waiter->granted) {
    lock.unlock();
    release(waiter->mode);
    return;
  }
  auto it = std::find(queue_.begin(), queue_.end(), waiter);
  if (it != queue_.end()) queue_.erase(it);
  // A writer that left the front may have been holding back readers.
  grant_front_locked();
}

boost::asio::awaitable<void> FairRwLock::async_acquire(Mode mode) {
  if (acquire_or_enqueue(mode, nullptr)) co_return;
  auto waiter = std::make_shared<Waiter>(mode);
  waiter->notifier = std::make_shared<Notifier>(co_await boost::asio::this_coro::executor);
  if (acquire_or_enqueue(mode, waiter)) co_return;

  // Leaves the queue (or gives the lock back) if this coroutine is cancelled
  // or destroyed before it has taken the lock.
  struct Ticket {
    FairRwLock* lock;
    std::shared_ptr<Waiter> waiter;
    ~Ticket() {
      if (waiter) lock->abandon(waiter);
    }
  } ticket{this, waiter};

  for (;;) {
    co_await waiter->notifier->wait();
    std::lock_guard lock(mutex_);
    if (waiter->granted) break;
    if (!waiter->woken) continue;  // a stale wake-up
    waiter->woken = false;
    if (free_for(mode)) {
      // A woken waiter is at the front, or among the readers there.
      take(mode);
      waiter->granted = true;
      queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
      break;
    }
    waiter->overtaken = true;
  }
  ticket.waiter.reset();
}

void FairRwLock::blocking_acquire(Mode mode) {
  auto waiter = std::make_shared<Waiter>(mode);
  if (acquire_or_enqueue(mode, waiter)) return;
  std::unique_lock lock(mutex_);
  waiter->cv.wait(lock, [&] { return waiter->granted; });
}

boost::asio::awaitable<void> FairRwLock::async_lock_shared() { return async_acquire(Mode::Shared); }
boost::asio::awaitable<void> FairRwLock::async_lock() { return async_acquire(Mode::Exclusive); }
void FairRwLock::lock_shared() { blocking_acquire(Mode::Shared); }
void FairRwLock::lock() { blocking_acquire(Mode::Exclusive); }
bool FairRwLock::try_lock_shared() { return acquire_or_enqueue(Mode::Shared, nullptr); }
bool FairRwLock::try_lock() { return acquire_or_enqueue(Mode::Exclusive, nullptr); }
void FairRwLock::unlock_shared() { release(Mode::Shared); }
void FairRwLock::unlock() { release(Mode::Exclusive); }

std::size_t FairRwLock::queued() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace morva::server
