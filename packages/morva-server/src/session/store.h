// The server's map from session id to Session under one fair asynchronous
// reader-writer lock (see session/fair_rw_lock.h: waiters are admitted in
// arrival order, so a queued writer holds back later readers).
//
// SessionStore is a cheap handle: copies share the same map, which lives until
// the last handle goes. Rules for holders: take the lock for one step at a
// time, never while a watcher, detector or strategy runs, and never suspend on
// anything but the harness configuration's read lock while holding it (the
// only nested order is store, then harness configuration, both read).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "session/session.h"
#include "session/fair_rw_lock.h"

namespace morva::server {

// Every Session is held under its own id. Inserting under an existing id
// replaces (and releases) the older record, which closes its event channel.
using SessionMap = std::unordered_map<std::string, Session>;

class SessionStore {
 public:
  // A new, empty store.
  SessionStore() : shared_(std::make_shared<Shared>()) {}

  boost::asio::awaitable<ReadGuard<SessionMap>> read() const { return shared_->map.read(); }
  // Every write access counts as a change of the store for the save passes,
  // whatever the holder did: no one has to remember to mark a change.
  boost::asio::awaitable<WriteGuard<SessionMap>> write() const { return counted_write(shared_); }
  // Blocking forms for plain functions on worker threads.
  ReadGuard<SessionMap> read_blocking() const { return shared_->map.read_blocking(); }
  WriteGuard<SessionMap> write_blocking() const {
    auto guard = shared_->map.write_blocking();
    ++shared_->writes;
    return guard;
  }

  // How many write accesses the store has granted. Read under the read lock,
  // it tells whether anything may have changed since an earlier reading.
  std::uint64_t write_count() const { return shared_->writes.load(); }

  // Inserts or replaces `session` under its own id.
  static void put(SessionMap& map, Session session);

  bool same_store(const SessionStore& other) const { return shared_ == other.shared_; }

  // The save passes' bookkeeping, kept with the store so it goes with it: the
  // write count the last pass into each folder saw. Touched only under the
  // save passes' own process-wide lock.
  std::map<std::string, std::uint64_t>& saved_write_counts() const {
    return shared_->saved_write_counts;
  }

 private:
  struct Shared {
    RwLocked<SessionMap> map;
    std::atomic<std::uint64_t> writes{0};
    std::map<std::string, std::uint64_t> saved_write_counts;
  };

  static boost::asio::awaitable<WriteGuard<SessionMap>> counted_write(std::shared_ptr<Shared> shared) {
    auto guard = co_await shared->map.write();
    ++shared->writes;
    co_return guard;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace morva::server
