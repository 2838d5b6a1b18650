// Transcript totals: a client reports a session's token counts as read from
// the agent's transcript. They add to the session's totals (stopping at the
// largest count), name its model when it has none, and become one TokenUsage
// event under the hook name "Transcript". Never creates a session and runs
// no rule.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "morva/model/json.h"
#include "ingest/ingest_sources.h"
#include "session/store.h"

namespace morva::server {

// Answers {"sessionId", "status": "ok", "synced": true} whether or not a
// session changed.
boost::asio::awaitable<Json> ingest_transcript_json(SessionStore store, IngestSourcesHandle sources, Json body);

}  // namespace morva::server
