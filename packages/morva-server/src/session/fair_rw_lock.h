// A reader-writer lock that admits waiters in arrival order: any number of
// readers at once, or one writer, and a waiting writer holds back every reader
// that arrives after it. glibc's rwlock (and so std::shared_mutex) lets new
// readers overtake a queued writer, so a steady stream of readers would
// starve the event ingest; this lock does not.
//
// Waiting comes in two forms that share one queue: `co_await async_lock()`
// suspends a coroutine without blocking its thread, and `lock()` blocks the
// calling thread (for plain functions on worker threads whose holders never
// suspend while they hold the lock). Every member is safe to call from any
// thread. A coroutine abandoned while it waits (cancelled, or destroyed with
// its io_context) leaves the queue, and gives back the lock if it had been
// granted in the meantime. A waiting coroutine counts as outstanding work on
// its io_context, as any pending operation does, and waiting allocates
// nothing beyond the coroutine's frame.
//
// Hand-over: a waiting coroutine is woken to take the lock, not given it. A
// coroutine resumes only when a worker thread is free, and a lock reserved
// for it meanwhile would sit idle; when many requests of one session queue on
// its lock, such idle hand-overs, not the work done under it, would bound the
// session's ingest (`bench/ingest.sh` with INGEST_SESSIONS=1). So while the
// lock is free and its next waiters are woken but not yet running, a
// newcomer may take it first. A waiter overtaken that way is overtaken once:
// the lock is then granted to it directly, as it always is to a blocked
// thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace morva::server {

class FairRwLock {
 public:
  FairRwLock() = default;
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;
  ~FairRwLock();

  boost::asio::awaitable<void> async_lock_shared();
  boost::asio::awaitable<void> async_lock();

  void lock_shared();
  void lock();
  // Succeed only when the lock is free for this mode and nobody is queued
  // (or the queue's front is woken and on its way: see Hand-over). The same
  // test as the first step of the waits.
  bool try_lock_shared();
  bool try_lock();

  void unlock_shared();
  void unlock();

  // Acquisitions waiting in the queue right now (for diagnostics and tests).
  std::size_t queued();

  struct Waiter;

 private:
  enum class Mode { Shared, Exclusive };
  // Coroutine resumptions collected under mutex_ and posted once it is
  // released (defined with the lock).
  class Wakeups;
  // Per io_context: the coroutines parked there, so that destroying the
  // io_context destroys them (defined with the lock).
  class ParkedWaits;

  // Takes the lock at once when the mode is free and nobody is queued (or
  // the queue's front is woken and on its way); otherwise queues `waiter`
  // (when given) and returns false.
  bool acquire_or_enqueue(Mode mode, Waiter* waiter);
  // Called with mutex_ held.
  bool free_for(Mode mode) const;
  void take(Mode mode);
  void push_back_locked(Waiter& waiter);
  void erase_locked(Waiter& waiter);
  boost::asio::awaitable<void> async_acquire(Mode mode);
  void blocking_acquire(Mode mode);
  void abandon(Waiter& waiter);
  void cancel_wait(Waiter& waiter);
  void release(Mode mode);
  // Wakes (or, for blocked threads and overtaken waiters, grants) the front
  // of the queue for as long as it fits; called with mutex_ held. Woken
  // coroutines are resumed through `wakeups` after mutex_ is released.
  void grant_front_locked(Wakeups& wakeups);
  void wake_locked(Waiter& waiter, Wakeups& wakeups);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  // The queue, oldest first: waiters live in their coroutine frame or on
  // their blocked thread's stack, linked through their own members.
  Waiter* front_ = nullptr;
  Waiter* back_ = nullptr;
  std::size_t queued_ = 0;
};

template <class T>
class RwLocked;

// Shared access to a value held by an RwLocked; releases on destruction.
template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), value_(other.value_) {}
  ReadGuard& operator=(ReadGuard&&) = delete;
  ~ReadGuard() {
    if (lock_) lock_->unlock_shared();
  }

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  friend class RwLocked<T>;
  ReadGuard(FairRwLock& lock, const T& value) : lock_(&lock), value_(&value) {}
  FairRwLock* lock_;
  const T* value_;
};

// Exclusive access to a value held by an RwLocked; releases on destruction.
template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), value_(other.value_) {}
  WriteGuard& operator=(WriteGuard&&) = delete;
  ~WriteGuard() {
    if (lock_) lock_->unlock();
  }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  friend class RwLocked<T>;
  WriteGuard(FairRwLock& lock, T& value) : lock_(&lock), value_(&value) {}
  FairRwLock* lock_;
  T* value_;
};

// A value reachable only through the fair lock. The guards must not outlive
// the RwLocked (hold the RwLocked by shared_ptr in long-lived tasks).
template <class T>
class RwLocked {
 public:
  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Taking a free lock costs no second coroutine frame.
  boost::asio::awaitable<ReadGuard<T>> read() {
    if (!lock_.try_lock_shared()) co_await lock_.async_lock_shared();
    co_return ReadGuard<T>(lock_, value_);
  }
  boost::asio::awaitable<WriteGuard<T>> write() {
    if (!lock_.try_lock()) co_await lock_.async_lock();
    co_return WriteGuard<T>(lock_, value_);
  }
  ReadGuard<T> read_blocking() {
    lock_.lock_shared();
    return ReadGuard<T>(lock_, value_);
  }
  // Read access now, or nullopt when it would have to wait (the first step
  // of `read`): a pass over many sessions waits only for those that are busy.
  std::optional<ReadGuard<T>> try_read() {
    if (!lock_.try_lock_shared()) return std::nullopt;
    return ReadGuard<T>(lock_, value_);
  }
  WriteGuard<T> write_blocking() {
    lock_.lock();
    return WriteGuard<T>(lock_, value_);
  }
  // Acquisitions waiting in the lock's queue right now (for diagnostics and
  // tests).
  std::size_t queued() { return lock_.queued(); }

 private:
  FairRwLock lock_;
  T value_;
};

}  // namespace morva::server
