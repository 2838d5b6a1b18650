// The server's sessions, each behind its own fair asynchronous reader-writer
// lock (see session/fair_rw_lock.h: waiters are admitted in arrival order,
// so a queued writer holds back later readers), and the map from id to
// session, with its orders (StoreOrder), behind a short mutex of its own.
//
// Locks: the map's mutex guards only which sessions exist and in what order
// (find, insert, remove, list, a cursor's next sessions) and is never held
// across a `co_await`, a rule call or a session's lock; a session's lock
// guards that session and nothing wider. A holder of a session's write lock
// never waits for anything while it holds it. No one holds two sessions'
// locks at once: a walk over the store reads each session under its own read
// lock and lets it go before it takes the next, so a session whose lock is
// slow to come (a long pass reading it, a writer queued behind that) holds up
// the walk, never the writers of other sessions.
//
// A reader of the whole store (the session list, the analytics lists) holds a
// cursor (StoreCursor), not a copy of the store: it takes the next few
// sessions after its cursor under the map's mutex, lets the mutex go, and
// reads them one by one, so however many read at once, each costs its cursor.
//
// What the sessions' kept events hold in memory is charged to one KeptMemory
// of the store, what their observations, prompts and findings (detections,
// strategy results, interventions) hold to a second (session/kept_memory.h).
// keep_events_within_budget drops the oldest items of an account when they
// hold too much:
// it reads every session's oldest serials from their charges without any lock
// and takes one session's write lock at a time to drop from it. A session's bytes leave the account when
// its record is destroyed, so a removed one's go with its last holder; an
// entry an answer still points to stays charged until the answer lets it go,
// whether a drop or a deletion took it from its list (session/kept_events.h).
//
// SessionStore is a cheap handle: copies share the same map, which lives
// until the last handle goes. A session taken out of the map stays alive for
// whoever still holds its handle, marked removed: they see it gone and drop
// their results rather than bring it back.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morva/model/timestamp.h"
#include "session/fair_rw_lock.h"
#include "session/kept_memory.h"
#include "session/session.h"

namespace morva::server {

// One session of the store under its own lock. Its id never changes.
class StoredSession {
 public:
  // The kept lists whose charges the store reads without the session's lock.
  static constexpr std::size_t kKeptLists = 6;

  StoredSession(Session session, std::uint64_t serial)
      : id_(session.id),
        created_at_(session.created_at),
        serial_(serial),
        charges_(charges_of(session)),
        session_(std::move(session)) {}
  StoredSession(const StoredSession&) = delete;
  StoredSession& operator=(const StoredSession&) = delete;
  // Counts what the session held outside the kept accounts (its maps and
  // sets) as freed, so that deleting sessions hands memory back to
  // the system as dropping kept items does (KeptMemory::return_freed_memory).
  ~StoredSession();

  const std::string& id() const { return id_; }
  // Set when the record is made (or loaded) and never written after: the
  // store orders sessions by it without taking their locks.
  Timestamp created_at() const { return created_at_; }

  boost::asio::awaitable<ReadGuard<Session>> read() { return session_.read(); }
  // Every write access counts as a change for the save passes, whatever the
  // holder did: no one has to remember to mark a change. (The store's own
  // dropping of kept items past a memory budget is no change: see trim.)
  boost::asio::awaitable<WriteGuard<Session>> write();
  // Blocking forms for plain functions on threads that run no coroutine.
  ReadGuard<Session> read_blocking() { return session_.read_blocking(); }
  // Read access now, or nullopt when the lock is busy or others queue for it.
  std::optional<ReadGuard<Session>> try_read() { return session_.try_read(); }
  WriteGuard<Session> write_blocking() {
    auto guard = session_.write_blocking();
    changes_.fetch_add(1, std::memory_order_relaxed);
    return guard;
  }

  // Write accesses granted so far; read under the read lock, it tells
  // whether the session may have changed since an earlier reading.
  std::uint64_t change_count() const { return changes_.load(std::memory_order_relaxed); }
  // Whether a memory budget dropped any of its kept items (read under the
  // read lock): its file may then hold more than the session does.
  bool trimmed() const { return trimmed_.load(std::memory_order_relaxed); }
  // Unique within its store: a new record under an old id is a new session
  // to the save passes even when its change count matches.
  std::uint64_t serial() const { return serial_; }
  // Taken out of the store (deleted or replaced): gone for everyone.
  bool removed() const { return removed_.load(std::memory_order_acquire); }
  // Acquisitions waiting for this session's lock right now (for diagnostics
  // and tests).
  std::size_t queued() { return session_.queued(); }

 private:
  friend class SessionStore;

  // Write access to drop kept items past a memory budget: what the session
  // holds is less, but nothing of it changed, so no save pass writes its file
  // for it (a file keeps what the budget dropped from memory).
  boost::asio::awaitable<WriteGuard<Session>> trim();

  const std::string id_;
  const Timestamp created_at_;
  const std::uint64_t serial_;
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<bool> trimmed_{false};
  std::atomic<bool> removed_{false};
  using Charges = std::array<std::shared_ptr<KeptCharge>, kKeptLists>;
  // Its events' charge, then those of the outputs account's lists.
  static Charges charges_of(const Session& session);

  // What its kept lists charge the store's accounts (read without the lock).
  const Charges charges_;
  RwLocked<Session> session_;
};

using SessionHandle = std::shared_ptr<StoredSession>;

// The orders a walk over the whole store follows, each an index the store
// keeps in step with every insert and removal: the map's own order (the order
// sessions were inserted, a replacement counting as a new insert), and newest
// first (the creation time's text, "+00:00", in descending byte order, ties in
// the map's order), the session list's order.
enum class StoreOrder { Map, NewestFirst };

// A place in one of the store's orders, just after a session that may since
// have left it: a walk goes on from there, however the store changed
// meanwhile, with what then follows. A session's place is fixed for as long
// as it is in the store (its serial, its creation time), so a walk that goes
// from cursor to cursor meets every session that stays in the store all the
// while exactly once. A walk holds only the sessions that were in the store
// when its cursor was made (SessionStore::cursor): a session inserted later
// (a new one, or an id deleted and created again, which is a new record
// whose place may lie ahead of the walk) is left out, so no id comes twice.
// A plain value; it holds no session.
class StoreCursor {
 public:
  StoreOrder order() const { return order_; }
  // Moves just after `session` in this cursor's order.
  void pass(const StoredSession& session);

  // Newest first, a session's place: its creation text (without its offset,
  // which every text shares) whose first bytes are held as big-endian words,
  // so that comparing them as numbers orders as the texts do (a text that
  // ends first is padded with zero bytes, which no text holds, so a proper
  // prefix comes out smaller, as it should). A text is 32 bytes or fewer but
  // in far years, so the whole texts rarely settle a comparison.
  struct CreatedKey {
    std::array<std::uint64_t, 4> head{};
    std::uint8_t length = 0;  // of the whole text

    static CreatedKey of(Timestamp created_at);
  };

 private:
  friend class StoreIndex;
  friend class SessionStore;

  StoreCursor(StoreOrder order, std::uint64_t last_serial) : order_(order), last_serial_(last_serial) {}

  StoreOrder order_;
  // The store's newest serial when the walk began: a session past it was
  // inserted since.
  std::uint64_t last_serial_;
  bool begun_ = false;  // past a first session
  std::uint64_t serial_ = 0;
  CreatedKey key_;
  Timestamp created_at_;
};

// Sessions held by value outside any store (for tests: listings read them
// without locks).
using SessionMap = std::unordered_map<std::string, Session>;

// Called with one listed session's id and record under that session's read
// lock: it copies what it needs and keeps no reference into the session.
using SessionVisit = std::function<void(const std::string& id, const Session& session)>;

// Called with one live session's record under its read lock, or its write
// lock for a change (see SessionStore::read_live and write_live).
using SessionReader = std::function<void(const Session& session)>;
using SessionChange = std::function<void(Session& session)>;

// Sessions a walk over the store takes at a time after its cursor: the map's
// mutex is held for that many reference counts, and the walk keeps at most
// that many sessions alive meanwhile (a removed one's record among them).
inline constexpr std::size_t kStoreWalkStep = 64;

// The store's orders (StoreOrder) over its sessions, changed with its map.
class StoreIndex {
 public:
  void insert(const SessionHandle& session);
  void erase(const SessionHandle& session);
  std::size_t next(const StoreCursor& cursor, std::span<SessionHandle> out);
  // Every session, in the map's order.
  std::vector<SessionHandle> in_map_order() const;

 private:
  // Both orders are arrays, read in sequence: a walk over a large store
  // costs little beside its rows (`bench/session_list.sh`). A session that
  // leaves is blanked where it is, its place kept, and the blanks are swept
  // out once they are as many as the sessions, so the cost of a sweep is paid
  // by as many removals; a cursor's place is found by a binary search.
  //
  // The map's order is ascending serial: a session enters at the end.
  struct MapEntry {
    std::uint64_t serial;
    SessionHandle session;  // null once it left
  };
  std::vector<MapEntry> map_order_;
  std::size_t map_blanks_ = 0;

  // Newest first, held oldest first and read backwards: a new session, the
  // newest as a rule, enters at the end. One that does not (a session loaded
  // from its file, a clock set back) enters there all the same and the whole
  // is sorted before it is next read, so a store loaded costs one sort.
  struct NewestEntry {
    StoreCursor::CreatedKey key;
    Timestamp created_at;
    std::uint64_t serial;
    SessionHandle session;  // null once it left
  };
  std::vector<NewestEntry> oldest_first_;
  std::size_t newest_blanks_ = 0;
  bool oldest_first_sorted_ = true;
  void sort_oldest_first();
};


class SessionStore {
 public:
  // A new, empty store whose kept events may hold `kept_event_budget` bytes,
  // and their observations, prompts and findings `kept_output_budget` (tests
  // pass small ones).
  explicit SessionStore(std::uint64_t kept_event_budget = kKeptEventBudget,
                        std::uint64_t kept_output_budget = kKeptOutputBudget)
      : shared_(std::make_shared<Shared>(kept_event_budget, kept_output_budget)) {}

  // The session of `id`, or null.
  SessionHandle find(const std::string& id) const;
  // The session of `id`, made by `make` and inserted when missing; `second`
  // tells whether this call inserted it (exactly one caller does per id).
  std::pair<SessionHandle, bool> find_or_insert(const std::string& id, const std::function<Session()>& make) const;
  // Inserts `session` under its own id, replacing (and removing) an older
  // record; the older one is released, and its event channel closed, when
  // its last holder lets go.
  void put(Session session) const;
  // Takes the session of `id` out of the map and marks it removed; null when
  // there was none.
  SessionHandle remove(const std::string& id) const;
  // Every session, in the map's order.
  std::vector<SessionHandle> list() const;
  std::size_t size() const;

  // A cursor before the first session of `order`, whose walk holds the
  // sessions in the store now (see StoreCursor).
  StoreCursor cursor(StoreOrder order) const;
  // Up to `out.size()` sessions that follow `cursor` in its order now, into
  // `out`; how many (fewer only at the order's end). The cursor does not
  // move: the caller passes what it has done with.
  std::size_t next(const StoreCursor& cursor, std::span<SessionHandle> out) const;

  // Visits every session, in the map's order, each under its own read lock
  // taken only for its visit, with no other lock held; a session removed
  // before its lock comes is skipped, and one inserted meanwhile is not
  // visited (a cursor's walk). Each visit sees its session at one
  // instant; visits need not see one instant together.
  boost::asio::awaitable<void> read_each(SessionVisit visit) const;

  // -- One live session in one call --------------------------------------
  // Finds the session of `id`, waits for its lock (read or write) and calls
  // `read` or `change` with the record unless the session was removed while
  // the lock was coming: a removed record is gone for everyone, so reading it
  // would answer for a deleted session and changing it would be lost (or, if
  // saved, bring it back). True when the call was made. The map's mutex is
  // let go before the lock is awaited, and the lock is held only for the
  // call, which copies what it needs and waits for nothing.
  boost::asio::awaitable<bool> read_live(std::string id, SessionReader read) const;
  boost::asio::awaitable<bool> write_live(std::string id, SessionChange change) const;
  // -------------------------------------------------------------------------

  bool same_store(const SessionStore& other) const { return shared_ == other.shared_; }

  // What the kept events of this store's sessions hold.
  const KeptMemory& kept_memory() const { return *shared_->memory; }
  // What their observations, prompts and findings hold.
  const KeptMemory& kept_output_memory() const { return *shared_->output_memory; }
  // For each account that holds more than its budget: drops its oldest items
  // of all sessions (for events, those beyond a session's newest
  // kSavedEventLimit before any of those; for observations, prompts and
  // findings, the oldest of any of them), until it holds at most the budget
  // less its slack.
  // Returns at once when under budget. Whoever stores pays: one call drops at
  // a time, and a call that finds the account over budget while another
  // drops waits until that drop brings it within its budget (or ends), then
  // looks again, so however many requests
  // store at once, each returns only once its account was within its budget
  // (or nothing more could be dropped), and the account holds at most its
  // budget and one item of each request in flight. Entries that lists
  // dropped but answers still hold (left behind) go before any kept event:
  // such readers are cut, the one that took nothing longest first
  // (KeptMemory::cut_readers), and a kept
  // event whose drop leaves it with a reader has its readers cut before the
  // next one goes. A dropper holds one
  // session's write lock at a time and waits for no caller; a waiting caller
  // holds nothing: call it with no lock held and no handle of a session.
  boost::asio::awaitable<void> keep_events_within_budget() const;
  // Whether either account holds more than its budget: read before the call
  // above, an event under budget pays for no coroutine frame (the call's is
  // larger than what Asio recycles; `bench/ingest.sh`).
  bool kept_over_budget() const {
    return shared_->memory->over_budget() || shared_->output_memory->over_budget();
  }
  // See KeptMemory::return_freed_memory.
  bool return_freed_memory() const {
    const bool outputs = shared_->output_memory->return_freed_memory();
    return shared_->memory->return_freed_memory() || outputs;
  }

  // What the save passes saw of each session when they last wrote into a
  // folder: by folder, then by id, the session's serial and change count.
  // Touched only under the save passes' own process-wide lock.
  using SeenChanges = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
  std::map<std::string, SeenChanges>& saved_changes() const { return shared_->saved_changes; }

  // For tests: inserts or replaces `session` in a map held by value.
  static void put(SessionMap& map, Session session);

 private:
  struct Shared {
    Shared(std::uint64_t kept_event_budget, std::uint64_t kept_output_budget)
        : memory(std::make_shared<KeptMemory>(kept_event_budget)),
          output_memory(std::make_shared<KeptMemory>(kept_output_budget)) {}
    const std::shared_ptr<KeptMemory> memory;
    const std::shared_ptr<KeptMemory> output_memory;
    std::mutex mutex;
    std::unordered_map<std::string, SessionHandle> map;  // under `mutex`
    std::uint64_t next_serial = 0;                       // under `mutex`
    StoreIndex index;                                    // under `mutex`
    std::map<std::string, SeenChanges> saved_changes;
  };

  SessionHandle make_locked(Session session) const;
  // Under `mutex`: `session` enters the map (no other record of its id is there).
  void insert_locked(SessionHandle session) const;
  // Under `mutex`: the record at `it` leaves the map, marked removed.
  SessionHandle erase_locked(std::unordered_map<std::string, SessionHandle>::iterator it) const;

  std::shared_ptr<Shared> shared_;
};

// The one rule of base/memory_return.h: every `interval`, hands freed heap
// back to the system when the kept-event accounts released enough
// (KeptMemory::return_freed_memory) or the allocator's free heap grew enough
// (FreeHeapWatch), whoever freed it; ends only when its coroutine is
// destroyed.
boost::asio::awaitable<void> return_memory_loop(SessionStore store,
                                                std::chrono::milliseconds interval = kMemoryReturnInterval);

}  // namespace morva::server
