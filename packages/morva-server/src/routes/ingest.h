// The ingest route group: what hook events post, and the two status answers
// the monitor polls.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "morva/model/json.h"
#include "morva/server/session/store.h"

namespace morva::server {

// The monitor's totals over every session, under one read-lock scope.
boost::asio::awaitable<Json> get_ingest_status(SessionStore sessions);
// One row per agent type over every session, under one read-lock scope.
boost::asio::awaitable<Json> get_agents_status(SessionStore sessions);

}  // namespace morva::server
