// The server's sessions, each behind its own fair asynchronous reader-writer
// lock (see session/fair_rw_lock.h: waiters are admitted in arrival order,
// so a queued writer holds back later readers), and the map from id to
// session behind a short mutex of its own.
//
// Locks: the map's mutex guards only which sessions exist (find, insert,
// remove, list) and is never held across a `co_await`, a rule call or a
// session's lock; a session's lock guards that session and nothing wider.
// A holder of a session's write lock never waits for anything while it holds
// it. A view of many sessions takes their read locks in one global order
// (id, then address), so holders of several locks never wait in a circle.
//
// SessionStore is a cheap handle: copies share the same map, which lives
// until the last handle goes. A session taken out of the map stays alive for
// whoever still holds its handle, marked removed: they see it gone and drop
// their results rather than bring it back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session/fair_rw_lock.h"
#include "session/session.h"

namespace morva::server {

// One session of the store under its own lock. Its id never changes.
class StoredSession {
 public:
  StoredSession(Session session, std::uint64_t serial)
      : id_(session.id), serial_(serial), session_(std::move(session)) {}
  StoredSession(const StoredSession&) = delete;
  StoredSession& operator=(const StoredSession&) = delete;

  const std::string& id() const { return id_; }

  boost::asio::awaitable<ReadGuard<Session>> read() { return session_.read(); }
  // Every write access counts as a change for the save passes, whatever the
  // holder did: no one has to remember to mark a change.
  boost::asio::awaitable<WriteGuard<Session>> write();
  // Blocking forms for plain functions on threads that run no coroutine.
  ReadGuard<Session> read_blocking() { return session_.read_blocking(); }
  WriteGuard<Session> write_blocking() {
    auto guard = session_.write_blocking();
    changes_.fetch_add(1, std::memory_order_relaxed);
    return guard;
  }

  // Write accesses granted so far; read under the read lock, it tells
  // whether the session may have changed since an earlier reading.
  std::uint64_t change_count() const { return changes_.load(std::memory_order_relaxed); }
  // Unique within its store: a new record under an old id is a new session
  // to the save passes even when its change count matches.
  std::uint64_t serial() const { return serial_; }
  // Taken out of the store (deleted or replaced): gone for everyone.
  bool removed() const { return removed_.load(std::memory_order_acquire); }

 private:
  friend class SessionStore;

  const std::string id_;
  const std::uint64_t serial_;
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<bool> removed_{false};
  RwLocked<Session> session_;
};

using SessionHandle = std::shared_ptr<StoredSession>;

// Sessions held by value outside any store (for tests: views read them as a
// SessionsView without locks).
using SessionMap = std::unordered_map<std::string, Session>;

// The sessions one view reads, each at one instant: a listing holds each
// session's read lock until it goes. Walked as (id, session) pairs in the
// order the store listed them.
class SessionsView {
 public:
  using Entry = std::pair<const std::string&, const Session&>;

  class Iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using Place = std::vector<std::pair<const std::string*, const Session*>>::const_iterator;
    explicit Iterator(Place place) : place_(place) {}
    Entry operator*() const { return {*place_->first, *place_->second}; }
    Iterator& operator++() {
      ++place_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return place_ == other.place_; }

   private:
    Place place_;
  };

  SessionsView() = default;
  // Every session of `map`, in its order (no lock: the caller owns the map).
  SessionsView(const SessionMap& map);  // NOLINT(google-explicit-constructor): read as a view where one is asked
  SessionsView(SessionsView&&) noexcept = default;
  SessionsView& operator=(SessionsView&&) noexcept = default;
  ~SessionsView();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Iterator begin() const { return Iterator(entries_.begin()); }
  Iterator end() const { return Iterator(entries_.end()); }
  // The session of `id`, or null.
  const Session* find(const std::string& id) const;
  // The session of `id`; throws std::out_of_range when there is none.
  const Session& at(const std::string& id) const;

 private:
  friend class SessionStore;

  std::vector<std::pair<const std::string*, const Session*>> entries_;
  // Held while the view lives; released before the handles.
  std::vector<ReadGuard<Session>> guards_;
  std::vector<SessionHandle> held_;
};

class SessionStore {
 public:
  // A new, empty store.
  SessionStore() : shared_(std::make_shared<Shared>()) {}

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

  // Every session under its own read lock, held until the view goes.
  boost::asio::awaitable<SessionsView> read_all() const;
  SessionsView read_all_blocking() const;

  bool same_store(const SessionStore& other) const { return shared_ == other.shared_; }

  // What the save passes saw of each session when they last wrote into a
  // folder: by folder, then by id, the session's serial and change count.
  // Touched only under the save passes' own process-wide lock.
  using SeenChanges = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
  std::map<std::string, SeenChanges>& saved_changes() const { return shared_->saved_changes; }

  // For tests: inserts or replaces `session` in a map held by value.
  static void put(SessionMap& map, Session session);

 private:
  struct Shared {
    std::mutex mutex;
    std::unordered_map<std::string, SessionHandle> map;  // under `mutex`
    std::uint64_t next_serial = 0;                       // under `mutex`
    std::map<std::string, SeenChanges> saved_changes;
  };

  SessionHandle make_locked(Session session) const;
  // The global order in which a view takes read locks.
  static std::vector<std::size_t> lock_order(const std::vector<SessionHandle>& listed);
  // The view's entries in the listed order, from the sessions read (null
  // for one removed before its lock was taken).
  static void list_entries(SessionsView& view, const std::vector<const Session*>& sessions);

  std::shared_ptr<Shared> shared_;
};

}  // namespace morva::server
