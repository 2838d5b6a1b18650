// What the kept events of every session hold in memory, and the one bound on
// it.
//
// A session keeps its newest kKeptEvents events of up to a 2 MiB body each,
// and nothing limits how many sessions clients make; parsed JSON takes far
// more room than its text (an array of empty arrays about 16 times, an object
// of empty objects more). So each kept event's heap is estimated once, when it
// is stored, and charged to one server-wide KeptMemory; past its budget the
// store drops the oldest kept events (SessionStore::keep_events_within_budget),
// those beyond a session's newest kSavedEventLimit (what its file keeps)
// before any of those. Counters count on: only the kept events go.
//
// A sibling account of its own budget holds what a session keeps beside its
// events from the same posts: the watcher outputs and signal maps of its
// observations (a batch event's text is copied into them two to four times),
// its prompts (each up to a body's size) and its findings (detections,
// strategy results and interventions, which quote client texts several
// times). Their items carry store serials from the events' one counter, so
// past that budget the oldest of any of them goes first. Apart, so that
// outputs and findings, which realistic sessions keep in numbers, never push
// out the events those sessions kept within the events' budget.
//
// Each kept list publishes its share in a KeptCharge of atomics, so whoever
// chooses what to drop reads every session's oldest items without taking a
// single session's lock.
//
// What is kept alive is what is counted: a kept event or finding that its
// list drops while an answer still points to it stays charged, as left
// behind, until the last pointer lets go (session/left_behind.h). Answers
// that hold entries enrol as readers; past the budget the dropper cuts, of
// the readers that hold left-behind entries, first those whose clients do
// not take, the one that took least lately first (base/take_progress.h,
// GiveWayOrder), before it drops anything more, so a reader that does not
// take what it holds pays for it, never a storer, and a reader that keeps
// taking goes last.
//
// Locks, always taken in this order and never the other way: a session's
// lock; the readers' registry (a short mutex of each KeptMemory); one
// reader's own mutex (held by its writer while it writes one frame, and by
// the dropper while it takes the reader's entries away). A reader's mutex is
// never held while taking the registry or a session's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channels/waker.h"
#include "base/heap_chunk.h"
#include "base/ring_deque.h"
#include "base/take_progress.h"
#include "morva/model/agent_event.h"
#include "morva/model/json.h"

namespace morva::server {

// The estimated heap of every kept event together. RSS above idle is this
// and kKeptOutputBudget plus the allocator's slack on them, the requests
// being read and built at the moment (a 2 MiB body parses to up to about
// 50 MiB, a few such at once), the sessions' other lists and the answers not
// yet read (24 MiB): 512 MiB and 256 MiB keep it under 1.5 GiB whatever
// clients post (bench/memory_bound.sh), while
// ordinary sessions still keep all they did: 1,000 sessions of 1,000
// realistic events each stay within it (bench/ingest_memory.sh).
inline constexpr std::uint64_t kKeptEventBudget = 512ull * 1024 * 1024;
// The estimated heap of every kept observation (watcher output or signal
// map, with its signal's copies of texts), prompt and finding together: 768 MiB with
// the events' budget, under 1.5 GiB of RSS above idle whatever clients post
// (bench/memory_bound.sh), while the realistic outputs of 2,000 full
// sessions (about 120 KiB each, bench/ingest_memory.sh) stay within it.
inline constexpr std::uint64_t kKeptOutputBudget = 256ull * 1024 * 1024;

// Marks "no such event" in a KeptCharge.
inline constexpr std::uint64_t kNoEvent = std::numeric_limits<std::uint64_t>::max();

// The next store serial of the whole process: the kept items of every store
// and every kind share one order.
std::uint64_t next_kept_serial();

// Estimates of the heap a value owns, beyond its own object, as glibc's
// malloc takes it (each allocation rounded up to its chunk, 32 bytes at
// least). Walks a JSON value once, without recursion.
std::uint64_t heap_bytes(const std::string& text);
std::uint64_t heap_bytes(const Json& value);
std::uint64_t heap_bytes(const AgentEvent& event);

// An answer that holds kept entries while its client takes them, enrolled
// with the account (KeptMemory::enrol) so that past the budget it can be made
// to give them up.
class KeptReader {
 public:
  using Clock = TakeProgress::Clock;
  virtual ~KeptReader() = default;
  // Its place in the order in which readers are cut: whether its client
  // takes, then what it took (TakeProgress::give_way_order). A reader whose
  // answer has not begun to go out is last of all.
  struct Place {
    bool taking = true;
    GiveWayOrder order{~std::uint64_t{0}, ~std::uint64_t{0}, Clock::time_point::max()};
    auto operator<=>(const Place&) const = default;
  };
  // Called under the registry's lock, from the dropper's thread.
  virtual Place place() = 0;
  // Whether it holds an entry its list dropped (left behind, still charged).
  // Called under the registry's lock, from the dropper's thread.
  virtual bool holds_left_behind() = 0;
  // Takes every entry from the reader at once (its answer then ends without
  // a clean end) and returns them, freed by the caller once it has let the
  // registry go. Called under the registry's lock, from the dropper's thread.
  virtual std::shared_ptr<void> give_up() = 0;
};

class KeptMemory {
 public:
  explicit KeptMemory(std::uint64_t budget) : budget_(budget) {}
  KeptMemory(const KeptMemory&) = delete;
  KeptMemory& operator=(const KeptMemory&) = delete;

  std::uint64_t budget() const { return budget_; }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  bool over_budget() const { return held() > budget_; }
  // Dropping goes this far below the budget, so a store at its budget walks
  // its sessions once per budget / 16 bytes stored, not once per event.
  std::uint64_t trim_target() const { return budget_ - budget_ / 16; }

  void add(std::uint64_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void release(std::uint64_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    released_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Heap freed that was never charged (what a deleted session held beside
  // its kept items): counts only toward handing memory back.
  void freed(std::uint64_t bytes) { released_.fetch_add(bytes, std::memory_order_relaxed); }

  // Of held(), the bytes of entries their lists dropped while others still
  // pointed to them: charged until the last pointer lets go.
  std::uint64_t left_behind() const { return left_behind_.load(std::memory_order_relaxed); }
  // A list's share that stays held as left behind: no change to held().
  void leave_behind(std::uint64_t bytes) { left_behind_.fetch_add(bytes, std::memory_order_relaxed); }
  // A left-behind entry freed at last.
  void release_left_behind(std::uint64_t bytes) {
    left_behind_.fetch_sub(bytes, std::memory_order_relaxed);
    release(bytes);
  }

  // -- Readers of kept entries --------------------------------------------
  using ReaderPlace = std::list<KeptReader*>::iterator;
  // Enrols `reader` as the newest; it stays enrolled until withdraw, which
  // it must call before it is destroyed (the registry calls it until then).
  ReaderPlace enrol(KeptReader& reader);
  void withdraw(ReaderPlace place);
  // While held() is above `target` and entries are left behind: takes the
  // entries of the reader that holds left-behind ones and is first in the
  // order of giving way (KeptReader::Place; the oldest enrolled of equals),
  // then the next; they are freed on
  // this thread before it returns. Returns how many readers it cut. Call
  // with no reader's mutex held.
  std::size_t cut_readers(std::uint64_t target);
  // Readers enrolled now (for diagnostics and tests).
  std::size_t readers() const;

  // How a drop ended: at its target; out of items (what is left belongs to
  // removed sessions someone still holds); or abandoned before either (its
  // request cancelled while it waited for a session's lock), so what can go
  // may still be there.
  enum class TrimEnd { Reached, RanOut, Abandoned };
  // One dropper at a time: true when the caller is it (and must call
  // end_trim), false when another is at work.
  bool begin_trim() { return !trimming_.exchange(true, std::memory_order_acquire); }
  void end_trim(TrimEnd how);

  // News of the drops for whoever stores past the budget while another
  // drops, and so waits instead of storing on: a count that grows when a
  // drop brings the account within its budget and when one ends, read before
  // begin_trim; a wait that completes once it grew past that reading (at once
  // when it did already), telling whether waiting on can still help: false
  // after a drop that ran out of items, true after one that reached its
  // target or was abandoned (the waiter looks again, and may drop itself). A
  // waiter holds no lock and allocates its wake-up only when it waits.
  std::uint64_t trim_news() const;
  boost::asio::awaitable<bool> trim_news_since(std::uint64_t seen);
  // By the dropper, once the account is within its budget while it drops on
  // to its target: whoever waits may go on now.
  void within_budget_again();
  // Storers waiting for news right now (for diagnostics and tests).
  std::size_t waiting() const;

  // Hands freed heap back to the system (malloc_trim) once at least
  // kReturnAfterBytes were released since the last time; true when it did.
  // Called from a timer (see return_memory_loop), never on a request's path:
  // it walks every arena.
  bool return_freed_memory();

  // Freed kept-event heap handed back after this much: below it, what the
  // allocator keeps for reuse is small beside the budget.
  static constexpr std::uint64_t kReturnAfterBytes = 32ull * 1024 * 1024;

 private:
  const std::uint64_t budget_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> released_{0};
  std::atomic<std::uint64_t> left_behind_{0};
  std::atomic<bool> trimming_{false};
  // The registry, in enrolment order (which settles ties).
  mutable std::mutex readers_mutex_;
  std::list<KeptReader*> readers_;
  // The news: guarded by news_mutex_, never held while anyone waits.
  mutable std::mutex news_mutex_;
  std::uint64_t news_ = 0;
  bool waiting_helps_ = true;  // the last news was no drop that ran out
  WakerList waiting_;
};

// How often freed heap is looked at for handing back. Under a stream of
// large events the budget drops hundreds of MiB a second, and what the
// allocator keeps meanwhile adds to the peak (bench/memory_bound.sh: +1.4 GiB
// at 1 s, +1.2 GiB at 250 ms); a look that trims costs a few milliseconds.
inline constexpr std::chrono::milliseconds kMemoryReturnInterval{250};

// One KeptEvents' share of a KeptMemory. Written by the KeptEvents under its
// session's write lock; read by anyone without it (a hint: it may change the
// moment after).
struct KeptCharge {
  explicit KeptCharge(std::shared_ptr<KeptMemory> memory) : memory(std::move(memory)) {}
  const std::shared_ptr<KeptMemory> memory;
  std::atomic<std::uint64_t> bytes{0};
  // Store serials (see KeptEvents) of the oldest event, and of the oldest
  // beyond the newest kSavedEventLimit; kNoEvent when there is none.
  std::atomic<std::uint64_t> oldest{kNoEvent};
  std::atomic<std::uint64_t> oldest_spare{kNoEvent};

  // Charges the memory with the change from the bytes published last and
  // publishes the list's state now; `left` of the bytes the list no longer
  // holds stay charged, left behind with entries others still hold. By the
  // owner only.
  void publish(std::uint64_t now_bytes, std::uint64_t now_oldest, std::uint64_t now_oldest_spare,
               std::uint64_t left = 0);
};

// The cost of each item of a kept list (its serial and estimated bytes),
// oldest first, kept by the list in step with its items; once attached it
// charges a KeptMemory and publishes the oldest serials. The charge belongs
// to this object: copies start unattached, a move takes it along, and an
// attached object keeps its charge whatever is assigned to it.
//
// Every session has several kept lists and most of them stay empty (a
// session of one event has no prompt and no finding), and nothing caps the
// sessions: empty, the costs hold no heap and a move allocates nothing (a
// ring, base/ring_deque.h; a std::deque takes a map and a 512-byte node even
// empty). What a session costs: bench/session_cost.sh.
class KeptCosts {
 public:
  KeptCosts() = default;
  // Items beyond the newest `kept_first` are published as spare: the first to
  // go past the budget.
  explicit KeptCosts(std::size_t kept_first) : kept_first_(kept_first) {}
  KeptCosts(const KeptCosts& other)
      : costs_(other.costs_), bytes_(other.bytes_), kept_first_(other.kept_first_) {}
  KeptCosts(KeptCosts&& other) noexcept;
  KeptCosts& operator=(const KeptCosts& other);
  KeptCosts& operator=(KeptCosts&& other) noexcept;
  ~KeptCosts();

  // Charges `memory` with the items held now and every change from here on;
  // once only.
  void attach(std::shared_ptr<KeptMemory> memory);
  const std::shared_ptr<KeptCharge>& charge() const { return charge_; }

  // Dropping: `left` of the bytes dropped stay charged, left behind with
  // entries others still hold (see KeptCharge::publish).
  void push_back(std::uint64_t bytes);
  void pop_front(std::size_t count = 1, std::uint64_t left = 0);
  void pop_back(std::uint64_t left = 0);
  void clear(std::uint64_t left = 0);

  std::size_t size() const { return costs_.size(); }
  // The estimated bytes of the item at `position`, oldest first.
  std::uint64_t bytes(std::size_t position) const { return costs_[position].bytes; }
  std::uint64_t bytes() const { return bytes_; }
  // Gives every item a new store serial, oldest first, as if all were
  // stored now in their order: the loader ages what it read by when each
  // session was last active, not by the order it read the files in.
  void renew_serials();
  // The serial of the oldest item; kNoEvent when none.
  std::uint64_t oldest() const { return costs_.empty() ? kNoEvent : costs_.front().serial; }
  // The serial of the item at `position`, oldest first.
  std::uint64_t serial(std::size_t position) const { return costs_[position].serial; }

 private:
  struct Cost {
    std::uint64_t serial;
    std::uint64_t bytes;
  };
  void publish(std::uint64_t left = 0);

  RingDeque<Cost> costs_;
  std::uint64_t bytes_ = 0;
  std::size_t kept_first_ = std::numeric_limits<std::size_t>::max();
  std::shared_ptr<KeptCharge> charge_;
};

}  // namespace morva::server
