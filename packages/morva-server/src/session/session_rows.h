// The rows a listing reads out of the store: one small copy per session,
// taken under that session's read lock alone (SessionStore::read_each), so
// an answer over the whole store is built afterwards with no lock held and
// no session waits for another's.
//
// `Row` says what one listing reads of a session: `Row::of(id, session)`
// copies those figures and keeps no reference into the session. A row shows
// its session at one instant; rows need not show one instant together.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session/session.h"
#include "session/store.h"

namespace morva::server {

// Rows in the order the sessions were listed (the map's order).
template <class Row>
class SessionRows {
 public:
  using const_iterator = typename std::vector<Row>::const_iterator;

  SessionRows() = default;

  void reserve(std::size_t rows) { rows_.reserve(rows); }
  // Called under the session's read lock.
  void add(const std::string& id, const Session& session) { rows_.push_back(Row::of(id, session)); }

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }

 private:
  std::vector<Row> rows_;
};

// One row per session of the store, each read under its own read lock.
template <class Row>
boost::asio::awaitable<SessionRows<Row>> read_rows(SessionStore store) {
  SessionRows<Row> rows;
  rows.reserve(store.size());
  co_await store.read_each([&rows](const std::string& id, const Session& session) { rows.add(id, session); });
  co_return rows;
}

}  // namespace morva::server
