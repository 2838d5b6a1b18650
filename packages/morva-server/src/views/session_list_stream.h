// The session list as it is sent: tens of megabytes for a large store, so it
// is never held whole. The handler reads each session's creation text under
// its own read lock and puts the list in its order, holding per session a
// pointer that does not keep it alive and that text; readers that find the
// store holding the same sessions share that order (while any holds it), so
// a reader costs its place in it and one frame. The rows are written as
// the transport pulls, a frame of about kAnswerFrameBytes at a time, each
// row under its own session's read lock by a coroutine on the connection's
// executor that runs at most one frame ahead of the client. A client that
// reads nothing so holds a shared order and one frame, and denies nothing to
// other readers (http/answer_budget.h).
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
