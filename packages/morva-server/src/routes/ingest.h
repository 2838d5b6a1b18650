// The ingest route group: what hook events post, and the two status answers
// the monitor polls.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "morva/model/json.h"
#include "routes/app_state.h"
#include "http/http_message.h"
#include "http/router.h"
#include "session/store.h"

namespace morva::server {

// One hook event: its session created on first sight, the event converted,
// watched, stored, checked and scored; answers the pipeline summary. 400 for
// a session id longer than kMaxSessionIdBytes.
boost::asio::awaitable<Reply<HttpResponse>> ingest_event(SessionStore sessions, HarnessConfigHandle config,
                                                         IngestSourcesHandle sources, JsonBody body);
// Many hook events, one after another; 413 for more than the batch limit,
// 400 when any element names a session id longer than kMaxSessionIdBytes.
boost::asio::awaitable<Reply<HttpResponse>> ingest_batch(SessionStore sessions, HarnessConfigHandle config,
                                                         IngestSourcesHandle sources,
                                                         std::shared_ptr<BatchRuns> batches, ClientPresence client,
                                                         JsonBody body);
// A session's token totals as counted from its transcript; 400 for a
// session id longer than kMaxSessionIdBytes.
boost::asio::awaitable<Reply<Json>> ingest_transcript(SessionStore sessions, IngestSourcesHandle sources,
                                                     JsonBody body);

// The monitor's totals over every session, under one read-lock scope.
boost::asio::awaitable<Json> get_ingest_status(SessionStore sessions);
// One row per agent type over every session, under one read-lock scope.
boost::asio::awaitable<Json> get_agents_status(SessionStore sessions);

}  // namespace morva::server
