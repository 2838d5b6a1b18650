// The server's map from session id to Session under one fair asynchronous
// reader-writer lock (see sync/fair_rw_lock.h: waiters are admitted in
// arrival order, so a queued writer holds back later readers).
//
// SessionStore is a cheap handle: copies share the same map, which lives until
// the last handle goes. Rules for holders: take the lock for one step at a
// time, never while a watcher, detector or strategy runs, and never suspend on
// anything but the harness configuration's read lock while holding it (the
// only nested order is store, then harness configuration, both read).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "morva/server/session/session.h"
#include "morva/server/sync/fair_rw_lock.h"

namespace morva::server {

// Every Session is held under its own id. Inserting under an existing id
// replaces (and releases) the older record, which closes its event channel.
using SessionMap = std::unordered_map<std::string, Session>;

class SessionStore {
 public:
  // A new, empty store.
  SessionStore() : shared_(std::make_shared<RwLocked<SessionMap>>()) {}

  boost::asio::awaitable<ReadGuard<SessionMap>> read() const { return shared_->read(); }
  boost::asio::awaitable<WriteGuard<SessionMap>> write() const { return shared_->write(); }
  // Blocking forms for plain functions on worker threads.
  ReadGuard<SessionMap> read_blocking() const { return shared_->read_blocking(); }
  WriteGuard<SessionMap> write_blocking() const { return shared_->write_blocking(); }

  // Inserts or replaces `session` under its own id.
  static void put(SessionMap& map, Session session);

  bool same_store(const SessionStore& other) const { return shared_ == other.shared_; }

 private:
  std::shared_ptr<RwLocked<SessionMap>> shared_;
};

}  // namespace morva::server
