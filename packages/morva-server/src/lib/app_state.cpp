/*
 * Gives HealthCounters its uptime and lets request handlers pull the shared parts of the app state
 * by type.
 */
#include "morva/server/app_state.h"

namespace morva::server {

std::uint64_t HealthCounters::uptime_secs() {
  // The start time is taken on the first call, so uptime counts from the first query and that
  // first call returns 0.
  std::call_once(started_once_, [this] { started_ = now_(); });
  auto elapsed = now_() - started_;
  // A clock that moved backwards reports 0 instead of a wrapped huge value.
  if (elapsed < Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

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

}  // namespace morva::server
