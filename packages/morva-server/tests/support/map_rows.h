// Listings read from a map of sessions held by value, with no store and no
// lock around them: the caller owns the map. The server reads its listings
// out of the store one session at a time (read_rows, SessionStore::read_each).
#pragma once

#include "session/session_rows.h"
#include "session/store.h"
#include "views/sessions.h"

namespace morva::server::testing {

// Turns into the rows of any listing, every session of the map in its order:
// `weaknesses_json(rows_of(map))`.
class MapRows {
 public:
  explicit MapRows(const SessionMap& map) : map_(map) {}

  template <class Row>
  operator SessionRows<Row>() const {  // NOLINT(google-explicit-constructor): read as whichever rows are asked
    SessionRows<Row> rows;
    rows.reserve(map_.size());
    for (const auto& [id, session] : map_) rows.add(id, session);
    return rows;
  }

 private:
  const SessionMap& map_;
};

inline MapRows rows_of(const SessionMap& map) { return MapRows(map); }

// The session list as served, over every session of the map.
SessionListSnapshot list_snapshot(const SessionMap& map);

}  // namespace morva::server::testing
