// The session list as it is sent: tens of megabytes for a large store, so it
// is never held whole. It is written from the store's newest-first listing,
// which every reader of an unchanged store shares and which counts against
// the server's answer budget (session/store_listing.h), each row under its
// session's read lock taken once; a reader costs its place in the listing
// and one frame.
//
// Byte for byte `to_json_compact(session_list_json(...))` of the sessions the
// rows read; a session removed before its row is written is left out, and
// "total" (the last member) counts the rows written.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/answer_budget.h"
#include "http/http_message.h"
#include "session/store.h"

namespace morva::server {

// The answer to GET /api/v1/sessions; the listing counts against `server`
// (null: against nothing), and a reader refused it (every holder of the room
// it needs is taking, session/store_listing.h) is answered 503.
boost::asio::awaitable<HttpResponse> session_list_response(SessionStore store,
                                                           std::shared_ptr<AnswerBudget> server = nullptr);

}  // namespace morva::server
