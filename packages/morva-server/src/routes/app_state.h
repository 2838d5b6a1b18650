// The shared state behind the route table.
//
// Built once per server start by `create_router` (routes/routes.h) and never
// changed after: only what its members point to changes, each under its own
// lock or atomics.
// Handlers never see the whole record: each names the member it uses as an
// input (router.h), so a handler's signature tells what it can touch.
#pragma once

#include <memory>

#include "ingest/batch_runs.h"
#include "ingest/harness_config.h"
#include "morva/server/health_counters.h"
#include "ingest/ingest_sources.h"
#include "http/router.h"
#include "session/store.h"

namespace morva::server {

struct AppState {
  SessionStore sessions;
  HarnessConfigHandle harness_config = make_shared_harness_config();
  std::shared_ptr<HealthCounters> health = std::make_shared<HealthCounters>();
  IngestSourcesHandle ingest_sources = std::make_shared<IngestSources>();
  // The batches' turns, which the shutdown save waits for.
  std::shared_ptr<BatchRuns> batches = std::make_shared<BatchRuns>();
};

Extracted<SessionStore> extract(const RequestContext& context, std::type_identity<SessionStore>);
Extracted<HarnessConfigHandle> extract(const RequestContext& context, std::type_identity<HarnessConfigHandle>);
Extracted<std::shared_ptr<HealthCounters>> extract(const RequestContext& context,
                                                   std::type_identity<std::shared_ptr<HealthCounters>>);
Extracted<IngestSourcesHandle> extract(const RequestContext& context, std::type_identity<IngestSourcesHandle>);
Extracted<std::shared_ptr<BatchRuns>> extract(const RequestContext& context,
                                              std::type_identity<std::shared_ptr<BatchRuns>>);

}  // namespace morva::server
