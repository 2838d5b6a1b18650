#include "session/fair_rw_lock.h"

#include <condition_variable>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

namespace morva::server {

namespace asio = boost::asio;

namespace {

// The completion handler of a `co_await ...(use_awaitable)`: it owns the
// suspended coroutine, and calling it resumes the coroutine right there.
// Parking it allocates nothing, as the header promises of waiting.
using Resume = asio::async_result<asio::use_awaitable_t<>, void(boost::system::error_code)>::handler_type;

// Connections run on a strand over a type-erased executor. Asio's generic
// paths would copy that strand into a new type-erased executor, which does
// not fit its small buffer and so goes to the heap; the strand itself (and
// its inner executor) copy without allocating.
using ConnectionStrand = asio::strand<asio::any_io_executor>;

// Outstanding work on the coroutine's io_context while it is parked, as a
// pending operation would count: run() does not return under a waiter.
asio::any_io_executor counted_work(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<ConnectionStrand>()) {
    return asio::prefer(strand->get_inner_executor(), asio::execution::outstanding_work.tracked);
  }
  return asio::prefer(executor, asio::execution::outstanding_work.tracked);
}

// Schedules the coroutine on its own executor; never runs it here.
void post_resume(Resume resume, boost::system::error_code error) {
  auto executor = asio::get_associated_executor(resume);
  // Counted until the post has returned: the coroutine may run and end, and
  // its io_context be destroyed, while this thread is still inside the
  // io_context's wake-up of its threads (ThreadSanitizer, make tsan).
  const asio::any_io_executor work = counted_work(executor);
  auto run = [resume = std::move(resume), error]() mutable { std::move(resume)(error); };
  if (const auto* strand = executor.target<ConnectionStrand>()) {
#if defined(BOOST_ASIO_NO_TS_EXECUTORS)
    asio::post(*strand, std::move(run));
#else
    // The strand's own post: its generic execute first asks the inner
    // type-erased executor whether it may block, an allocation per call.
    strand->post(std::move(run), std::allocator<void>());
#endif
  } else {
    asio::post(executor, std::move(run));
  }
}

}  // namespace

// One queued acquisition, by a blocked thread (`blocked` set) or by a
// coroutine; it lives on that thread's stack or in that coroutine's frame.
// `mode`, `blocked`, `lock`, `parked_in` and `work` are set before it is
// queued and never change; the ParkedWaits links are guarded by that
// service's mutex; everything else by FairRwLock::mutex_.
struct FairRwLock::Waiter {
  Waiter(Mode m, std::condition_variable* cv) : mode(m), blocked(cv) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Mode mode;
  std::condition_variable* blocked;
  bool granted = false;    // the lock was taken for it
  bool woken = false;      // told to take the lock, and not yet back
  bool overtaken = false;  // found it taken once woken: the next turn is granted
  bool queued = false;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;

  // A coroutine only. `resume` is set while it is suspended and nobody has
  // woken it yet; `parked_in` knows it for as long.
  std::optional<Resume> resume;
  asio::any_io_executor work;
  ParkedWaits* parked_in = nullptr;
  FairRwLock* lock = nullptr;
  // Links of ParkedWaits' list, guarded by its mutex.
  bool listed = false;
  Waiter* parked_prev = nullptr;
  Waiter* parked_next = nullptr;
};

class FairRwLock::Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  // Any left over (a post that threw) are destroyed, which ends their
  // coroutines through Asio.
  ~Wakeups() = default;

  void add(Resume resume, boost::system::error_code error = {}) {
    pending_.emplace_back(std::move(resume), error);
  }

  // Called once the lock's mutex is released: a post may destroy the
  // coroutine at once (its io_context is shutting down), and a destroyed
  // waiter leaves the queue under that mutex.
  void post_all() {
    for (auto& [resume, error] : pending_) post_resume(std::move(resume), error);
    pending_.clear();
  }

 private:
  // Mostly one; a released writer may wake a group of readers.
  boost::container::small_vector<std::pair<Resume, boost::system::error_code>, 4> pending_;
};

// The waiters suspended on an io_context, so that its shutdown can destroy
// them: a parked waiter owns its coroutine, which owns the waiter, and
// nothing else would ever break that cycle. Its mutex is taken inside a
// lock's mutex, never the other way round.
class FairRwLock::ParkedWaits : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context) : service(context) {}
  ~ParkedWaits() override = default;

  void add(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    waiter.listed = true;
    waiter.parked_prev = nullptr;
    waiter.parked_next = head_;
    if (head_) head_->parked_prev = &waiter;
    head_ = &waiter;
  }

  void remove(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    unlink(waiter);
  }

 private:
  void unlink(Waiter& waiter) {
    if (!waiter.listed) return;
    waiter.listed = false;
    if (waiter.parked_prev) {
      waiter.parked_prev->parked_next = waiter.parked_next;
    } else {
      head_ = waiter.parked_next;
    }
    if (waiter.parked_next) waiter.parked_next->parked_prev = waiter.parked_prev;
  }

  // No thread runs the io_context any more. Each parked coroutine's handler
  // is taken out and destroyed, which has Asio destroy the coroutine (its
  // frame leaves the lock's queue on the way). A waiter woken meanwhile by
  // another thread had its handler posted instead, which Asio destroys.
  void shutdown() override {
    for (;;) {
      Waiter* waiter = nullptr;
      {
        std::lock_guard lock(mutex_);
        waiter = head_;
        if (!waiter) return;
        unlink(*waiter);
      }
      std::optional<Resume> resume;
      {
        std::lock_guard lock(waiter->lock->mutex_);
        if (waiter->resume) {
          resume.emplace(std::move(*waiter->resume));
          waiter->resume.reset();
        }
      }
      // Destroyed here, outside both mutexes.
    }
  }

  std::mutex mutex_;
  Waiter* head_ = nullptr;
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

void FairRwLock::push_back_locked(Waiter& waiter) {
  waiter.queued = true;
  waiter.prev = back_;
  waiter.next = nullptr;
  if (back_) {
    back_->next = &waiter;
  } else {
    front_ = &waiter;
  }
  back_ = &waiter;
  ++queued_;
}

void FairRwLock::erase_locked(Waiter& waiter) {
  if (!waiter.queued) return;
  waiter.queued = false;
  if (waiter.prev) {
    waiter.prev->next = waiter.next;
  } else {
    front_ = waiter.next;
  }
  if (waiter.next) {
    waiter.next->prev = waiter.prev;
  } else {
    back_ = waiter.prev;
  }
  waiter.prev = waiter.next = nullptr;
  --queued_;
}

bool FairRwLock::acquire_or_enqueue(Mode mode, Waiter* waiter) {
  std::lock_guard lock(mutex_);
  // Nobody may overtake a queued waiter, even a reader while readers hold the
  // lock, unless the waiter was woken and is not running yet.
  if (free_for(mode) && (!front_ || front_->woken)) {
    take(mode);
    return true;
  }
  if (waiter) push_back_locked(*waiter);
  return false;
}

// Takes a parked coroutine's handler out to be posted; a coroutine not yet
// parked finds its flags when it parks.
void FairRwLock::wake_locked(Waiter& waiter, Wakeups& wakeups) {
  if (!waiter.resume) return;
  wakeups.add(std::move(*waiter.resume));
  waiter.resume.reset();
  waiter.parked_in->remove(waiter);
}

void FairRwLock::grant_front_locked(Wakeups& wakeups) {
  for (Waiter* it = front_; it;) {
    Waiter& waiter = *it;
    // A writer goes only from the front, and alone.
    const bool at_front = it == front_;
    if (waiter.mode == Mode::Exclusive && !at_front) return;
    if (waiter.woken) {
      if (waiter.mode == Mode::Exclusive) return;
      it = waiter.next;
      continue;
    }
    if (!free_for(waiter.mode)) return;
    it = waiter.next;
    // Neither wake-up runs the waiter here.
    if (waiter.blocked || waiter.overtaken) {
      take(waiter.mode);
      waiter.granted = true;
      erase_locked(waiter);
      if (waiter.blocked) {
        // Under the mutex: the thread may leave (and its condition variable
        // with it) as soon as the mutex is free.
        waiter.blocked->notify_one();
      } else {
        wake_locked(waiter, wakeups);
      }
    } else {
      waiter.woken = true;
      wake_locked(waiter, wakeups);
    }
    if (waiter.mode == Mode::Exclusive) return;
  }
}

void FairRwLock::release(Mode mode) {
  Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    if (mode == Mode::Exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant_front_locked(wakeups);
  }
  wakeups.post_all();
}

void FairRwLock::abandon(Waiter& waiter) {
  Wakeups wakeups;
  {
    std::unique_lock lock(mutex_);
    if (waiter.parked_in) waiter.parked_in->remove(waiter);
    if (waiter.granted) {
      lock.unlock();
      release(waiter.mode);
      return;
    }
    erase_locked(waiter);
    // A writer that left the front may have been holding back readers.
    grant_front_locked(wakeups);
  }
  wakeups.post_all();
}

void FairRwLock::cancel_wait(Waiter& waiter) {
  Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    // Already woken or granted: the coroutine is on its way and goes on.
    if (!waiter.resume) return;
    wakeups.add(std::move(*waiter.resume), asio::error::operation_aborted);
    waiter.resume.reset();
    waiter.parked_in->remove(waiter);
  }
  wakeups.post_all();
}

boost::asio::awaitable<void> FairRwLock::async_acquire(Mode mode) {
  if (acquire_or_enqueue(mode, nullptr)) co_return;
  const auto executor = co_await asio::this_coro::executor;
  Waiter waiter(mode, nullptr);
  waiter.lock = this;
  waiter.parked_in = &asio::use_service<ParkedWaits>(asio::query(executor, asio::execution::context));
  waiter.work = counted_work(executor);
  if (acquire_or_enqueue(mode, &waiter)) co_return;

  // Leaves the queue (or gives the lock back) if this coroutine is cancelled
  // or destroyed before it has taken the lock.
  struct Ticket {
    FairRwLock* lock;
    Waiter* waiter;
    ~Ticket() {
      if (waiter) lock->abandon(*waiter);
    }
  } ticket{this, &waiter};

  // Suspends until the waiter is woken or granted (at once if that happened
  // since it last looked), or the wait is cancelled.
  auto park = [this, &waiter](auto resume) {
    static_assert(std::is_same_v<decltype(resume), Resume>);
    // In place before the handler is published: once parked, another thread
    // may resume the coroutine, which clears the slot.
    auto slot = asio::get_associated_cancellation_slot(resume);
    if (slot.is_connected()) {
      slot.assign([this, &waiter](asio::cancellation_type_t type) {
        constexpr auto kEnds = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                               asio::cancellation_type::total;
        if ((type & kEnds) != asio::cancellation_type::none) cancel_wait(waiter);
      });
    }
    Wakeups wakeups;
    {
      std::lock_guard lock(mutex_);
      if (waiter.granted || waiter.woken) {
        wakeups.add(std::move(resume));
      } else {
        waiter.resume.emplace(std::move(resume));
        waiter.parked_in->add(waiter);
      }
    }
    wakeups.post_all();
  };

  for (;;) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        park, asio::use_awaitable);
    std::lock_guard lock(mutex_);
    if (waiter.granted) break;
    if (!waiter.woken) continue;  // cannot happen; parking again is safe
    waiter.woken = false;
    if (free_for(mode)) {
      // A woken waiter is at the front, or among the readers there.
      take(mode);
      waiter.granted = true;
      erase_locked(waiter);
      break;
    }
    waiter.overtaken = true;
  }
  ticket.waiter = nullptr;
}

void FairRwLock::blocking_acquire(Mode mode) {
  std::condition_variable cv;
  Waiter waiter(mode, &cv);
  if (acquire_or_enqueue(mode, &waiter)) return;
  std::unique_lock lock(mutex_);
  cv.wait(lock, [&] { return waiter.granted; });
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
  return queued_;
}

}  // namespace morva::server
