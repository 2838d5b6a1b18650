// Every session of a store under its read lock while the object lives, for a
// test that reads a loaded store whole on one thread. Nothing else takes a
// lock meanwhile, so the locks are taken one after another in the store's
// order; the server itself never holds two sessions' locks at once.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "session/store.h"

namespace morva::server::testing {

class HeldSessions {
 public:
  using Entry = std::pair<const std::string&, const Session&>;

  explicit HeldSessions(const SessionStore& store) : held_(store.list()) {
    guards_.reserve(held_.size());
    for (const SessionHandle& session : held_) {
      entries_.emplace_back(session->id(), *guards_.emplace_back(session->read_blocking()));
    }
  }

  // (id, session) pairs in the store's order.
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }

  // The session of `id`, or null.
  const Session* find(const std::string& id) const {
    for (const auto& [key, session] : entries_) {
      if (key == id) return &session;
    }
    return nullptr;
  }
  const Session& at(const std::string& id) const {
    const Session* found = find(id);
    if (!found) throw std::out_of_range("no session " + id);
    return *found;
  }

 private:
  std::vector<SessionHandle> held_;
  std::vector<ReadGuard<Session>> guards_;  // released before the handles
  std::vector<Entry> entries_;
};

}  // namespace morva::server::testing
