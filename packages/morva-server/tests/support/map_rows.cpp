/*
 * Builds the served session list from a caller-owned map, adding each session in the map's
 * iteration order.
 */
#include "map_rows.h"

namespace morva::server::testing {

SessionListSnapshot list_snapshot(const SessionMap& map) {
  SessionListSnapshot snapshot;
  snapshot.reserve(map.size());
  for (const auto& [id, session] : map) snapshot.add(id, session);
  return snapshot;
}

}  // namespace morva::server::testing
