// The session list as it is sent: tens of megabytes for a large store, so it
// is never held whole. It is written from a cursor over the store's
// newest-first order (session/store_listing.h), each row under its session's
// read lock taken once; a reader costs its cursor and one frame, however many
// read at once, so it is never refused.
//
// Byte for byte `to_json_compact(session_list_json(...))` of the sessions the
// rows read; a session removed before its row is written is left out, and
// "total" (the last member) counts the rows written.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/http_message.h"
#include "session/store.h"

namespace morva::server {

// The answer to GET /api/v1/sessions.
boost::asio::awaitable<HttpResponse> session_list_response(SessionStore store);

}  // namespace morva::server
