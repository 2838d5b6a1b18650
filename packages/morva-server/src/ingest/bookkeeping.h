// What each hook does to its session's state: status, end data, model, task
// and counters. Applied once per request, last, under the store's write lock,
// whether or not the hook gave an event.
#pragma once

#include <string_view>

#include "ingest/ingest_sources.h"
#include "ingest/envelope.h"
#include "ingest/usage.h"
#include "session/session.h"

namespace morva::server {

enum class BookkeepingRoad {
  // The hook scripts' road: stops record a reason, a default model and a
  // token estimate; the tool name falls back from the envelope to the payload.
  Single,
  // Batch elements: a stop or failure changes only status and end time; the
  // tool name comes from the payload alone.
  Batch,
};

// The rules in order: start, stop, failure, task, then the hook's own row.
void apply_bookkeeping(Session& session, const HookEnvelope& envelope, BookkeepingRoad road,
                       const IngestSources& sources);

}  // namespace morva::server
