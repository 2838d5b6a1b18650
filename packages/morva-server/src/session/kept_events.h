// The events a session keeps in memory, oldest first, each with the name of
// the hook that reported it when the route that stored it knew the name.
//
// Name and event are one entry, so they are kept, dropped and read together;
// nothing pairs two lists by position. Indexing and iteration give the events;
// `hook_name` gives an entry's name. Dropping the oldest entry moves no other
// (see base/ring_deque.h): a full session stores its next event as cheaply as
// an empty one (`bench/ingest.sh`). No lock: guarded like its session.
//
// Beside the entries it keeps the runs of consecutive calls of one tool, in
// step with every push and drop, so the loop rule reads the long runs without
// reading the events: its check runs on every ingest under the session's lock
// and must cost the same on a full session as on an empty one
// (`bench/ingest.sh`). An event changed in place keeps the run it was stored
// in; ingest never changes a stored event.
//
// Each entry is stored once, immutable, and shared: an answer that repeats
// the held events (the audit trail, its replay, the analysis lists) takes a
// pointer to each entry under the session's read lock and writes from the
// entries after the lock is gone, one event at a time, so a reader costs
// pointers and one frame, not copies of the events. A list dropping an entry
// that an answer still sends leaves it to that answer until the answer has
// written it, and leaves its charge with it: an attached list that drops an
// entry someone else still points to moves the entry's charge to the entry
// (left behind), released when its last pointer lets go. Whether someone
// else points to it (use_count) is read under the session's write lock, or
// with no handle of the session left: pointers are only taken under its read
// lock, so none can appear meanwhile, and an entry only this list holds is
// dropped as it always was.
//
// An answer holds its entries in a KeptHold, enrolled with the account as a
// reader (session/kept_memory.h): past the budget the account may take them
// away, and the answer then ends.
//
// Beside the entries, in step with them, their costs (session/kept_memory.h):
// the heap each was estimated to hold when pushed and its store serial (one
// counter for the whole process, so serials order the events of all sessions
// by when they were stored). Attached to a KeptMemory, the events charge it
// and publish their oldest serials, those beyond the newest kSavedEventLimit
// as spare; the charge belongs to this object, as KeptCosts says.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/ring_deque.h"
#include "morva/model/agent_event.h"
#include "session/kept_memory.h"
#include "session/left_behind.h"

namespace morva::server {

// A session file keeps the newest this many events; beyond them a session's
// kept events are the first to go when kept events hold too much memory.
inline constexpr std::size_t kSavedEventLimit = 200;

// A run of this many consecutive events of one tool is a loop: one Pre and
// one Post event per call, so two complete calls in a row.
inline constexpr std::size_t kLoopRunLength = 4;

// The tool an event names: only tool calls carry one, and an event without
// one (or with an empty one) ends a run.
std::string_view tool_of(const AgentEvent& event);

// Consecutive kept events naming one tool, at most one per maximal run.
struct ToolRun {
  std::size_t first = 0;  // position of its oldest event
  std::size_t length = 0;
  std::string_view tool;  // valid until the run's first event is dropped
};

struct KeptEvent {
  KeptEvent(AgentEvent event, std::optional<std::string> hook_name)
      : event(std::move(event)), hook_name(std::move(hook_name)) {}
  KeptEvent(const KeptEvent&) = delete;
  KeptEvent& operator=(const KeptEvent&) = delete;

  AgentEvent event;
  std::optional<std::string> hook_name;

  // A list that charged it dropped it while others still pointed to it: it
  // is still charged, until the last of them lets go.
  bool left_behind() const { return left_.left_behind(); }

 private:
  friend class KeptEvents;
  // Released with the entry.
  LeftBehind left_;
};

// An entry as lists and answers share it.
using KeptEventRef = std::shared_ptr<const KeptEvent>;

// The entry for `event`.
KeptEventRef make_kept_event(AgentEvent event, std::optional<std::string> hook_name = std::nullopt);
// What one entry holds in memory, as it is charged when stored.
std::uint64_t kept_event_bytes(const KeptEvent& entry);

class KeptEvents {
 public:
  using const_iterator = PositionIterator<const KeptEvents, const AgentEvent&>;

  KeptEvents() = default;
  // Events without names, oldest first.
  KeptEvents(std::initializer_list<AgentEvent> events);
  // A copy holds the same entries, unattached: it charges nothing, and
  // what it drops leaves nothing behind.
  KeptEvents(const KeptEvents& other) = default;
  KeptEvents(KeptEvents&& other) noexcept;
  KeptEvents& operator=(const KeptEvents& other);
  KeptEvents& operator=(KeptEvents&& other) noexcept;
  // Entries others still hold stay charged (see KeptEvent::left_behind).
  ~KeptEvents();

  // Charges `memory` with the events held now and every change from here
  // on; once only.
  void attach(std::shared_ptr<KeptMemory> memory) { costs_.attach(std::move(memory)); }
  // The charge attach made; null before.
  const std::shared_ptr<KeptCharge>& charge() const { return costs_.charge(); }
  // The estimated bytes of the entries held.
  std::uint64_t bytes() const { return costs_.bytes(); }
  // See KeptCosts::renew_serials.
  void renew_serials() { costs_.renew_serials(); }
  // The store serial of the entry at `position`.
  std::uint64_t serial(std::size_t position) const { return costs_.serial(position); }
  // What the entry at `position` was estimated to hold when stored.
  std::uint64_t bytes(std::size_t position) const { return costs_.bytes(position); }

  void push_back(AgentEvent event, std::optional<std::string> hook_name = std::nullopt);
  void push_back(KeptEventRef entry);
  // Drops the oldest entry, name and all.
  void pop_front();
  void pop_back();
  void clear();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  const AgentEvent& operator[](std::size_t position) const { return entries_[position]->event; }
  const AgentEvent& front() const { return entries_.front()->event; }
  const AgentEvent& back() const { return entries_.back()->event; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // The shared entry at `position`: it stays valid, unchanged, for whoever
  // holds it after the list has dropped it.
  const KeptEventRef& entry(std::size_t position) const { return entries_[position]; }

  // The name stored with the event at `position`; nullopt when its route
  // knew none.
  const std::optional<std::string>& hook_name(std::size_t position) const { return entries_[position]->hook_name; }
  // Every kept event carries its name (true for none kept). The views and the
  // session file use stored names only then: a mix would show some events by
  // the hook's word and others by a name derived from the event.
  bool every_event_named() const { return named_ == entries_.size(); }

  // The maximal runs of at least kLoopRunLength events, oldest first.
  std::size_t loop_run_count() const { return loop_runs_.size(); }
  ToolRun loop_run(std::size_t index) const;

 private:
  // A run by the number of its first event counted from the first ever
  // pushed, so dropping the oldest entry renumbers no run.
  struct RunSpan {
    std::size_t first = 0;
    std::size_t length = 0;
  };
  void add_to_runs(std::string_view tool);
  void shrink_oldest_run();
  void shrink_newest_run();
  // Before the entry at `position` goes: its bytes when they stay charged
  // with it (attached, and someone else holds it), else 0.
  std::uint64_t leave_if_held(std::size_t position) const;

  RingDeque<KeptEventRef> entries_;
  // Entries dropped from the front since the last clear.
  std::size_t dropped_ = 0;
  // Every maximal run of a tool among the entries, and the long ones again
  // apart: the loop rule reads only those. Runs change only at the two ends.
  RingDeque<RunSpan> runs_;
  RingDeque<RunSpan> loop_runs_;
  // Entries with a name, kept in step with every change so the check above
  // reads no entry.
  std::size_t named_ = 0;
  KeptCosts costs_{kSavedEventLimit};
};

// What one answer holds of a session's kept entries while its client takes
// them: a copy of the list (pointers), behind a mutex of its own, enrolled as
// a reader with the list's account when the list is attached to one. The
// writer reads the entries through access(), one frame at a time; past the
// budget the account may take them all away from another thread (give_up),
// after which access() finds none and cut() is set: the answer cannot be
// completed and ends without a clean end. Which hold gives up first follows
// the progress of the answer it feeds (follow).
//
// Threads: made under the session's read lock; written by the transport's
// thread; given up by the dropper's. See kept_memory.h for the lock order.
class KeptHold final : public KeptReader {
 public:
  // Pointers to every entry of `events`.
  explicit KeptHold(const KeptEvents& events);
  KeptHold(const KeptHold&) = delete;
  KeptHold& operator=(const KeptHold&) = delete;
  ~KeptHold() override;

  // The entries under the hold's lock, or nothing once given up.
  class Access {
   public:
    explicit operator bool() const { return events_ != nullptr; }
    KeptEvents& operator*() const { return *events_; }
    KeptEvents* operator->() const { return events_; }

   private:
    friend class KeptHold;
    Access(std::unique_lock<std::mutex> lock, KeptEvents* events) : lock_(std::move(lock)), events_(events) {}
    std::unique_lock<std::mutex> lock_;
    KeptEvents* events_;
  };
  Access access();
  // The list read by access(): the same object for the hold's whole life,
  // to be read only while an Access is held.
  const KeptEvents& entries() const { return entries_; }
  // Set once the entries were taken away.
  std::shared_ptr<const std::atomic<bool>> cut() const { return cut_; }
  // What the hold's own list takes beside the shared entries (a pointer, a
  // cost and at most a run per entry): a reader's own bookkeeping, which its
  // answer counts as built against the answer budgets while it lives, so
  // readers that take nothing cannot multiply it past them. Read before the
  // hold is shared.
  std::size_t bookkeeping_bytes() const;
  // How far the client of the answer this hold feeds keeps up with it (its
  // body's StreamBody::progress); until this is called the hold counts as
  // keeping up.
  void follow(std::shared_ptr<const TakeProgress> progress);

  bool holds_left_behind() override;
  Place place() override;
  std::shared_ptr<void> give_up() override;

 private:
  std::mutex mutex_;
  KeptEvents entries_;  // under mutex_
  std::shared_ptr<const TakeProgress> progress_;  // under mutex_
  const std::shared_ptr<std::atomic<bool>> cut_ = std::make_shared<std::atomic<bool>>(false);
  // The account enrolled with; null when the list was not attached.
  std::shared_ptr<KeptMemory> memory_;
  KeptMemory::ReaderPlace place_{};
};

}  // namespace morva::server
