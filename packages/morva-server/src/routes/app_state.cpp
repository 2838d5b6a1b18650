/*
 * Hands each handler the one member of the shared state its signature names. Every overload reads
 * the request context's state record and returns that member, and the std::type_identity tag picks
 * the overload by type alone.
 */
#include "routes/app_state.h"

namespace morva::server {

// A handler that names SessionStore reaches only this overload and sees no other member of the
// record.
Extracted<SessionStore> extract(const RequestContext& context, std::type_identity<SessionStore>) {
  return context.state()->sessions;
}

Extracted<HarnessConfigHandle> extract(const RequestContext& context, std::type_identity<HarnessConfigHandle>) {
  return context.state()->harness_config;
}

Extracted<std::shared_ptr<HealthCounters>> extract(const RequestContext& context,
                                                   std::type_identity<std::shared_ptr<HealthCounters>>) {
  return context.state()->health;
}

Extracted<IngestSourcesHandle> extract(const RequestContext& context, std::type_identity<IngestSourcesHandle>) {
  return context.state()->ingest_sources;
}

Extracted<std::shared_ptr<BatchRuns>> extract(const RequestContext& context,
                                              std::type_identity<std::shared_ptr<BatchRuns>>) {
  return context.state()->batches;
}

}  // namespace morva::server
