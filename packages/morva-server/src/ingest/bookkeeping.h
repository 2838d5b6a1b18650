// What each hook does to its session's state: status, end data, model, task
// and counters. Applied once per request, last, under the session's write lock,
// whether or not the hook gave an event.
#pragma once

#include <string_view>

#include "ingest/ingest_sources.h"
#include "ingest/envelope.h"
#include "ingest/ingest_road.h"
#include "ingest/usage.h"
#include "session/session.h"

namespace morva::server {

// The rules in order: start, stop, failure, task, then the hook's own row.
void apply_bookkeeping(Session& session, const HookEnvelope& envelope, const IngestRoad& road,
                       const IngestSources& sources);

}  // namespace morva::server
