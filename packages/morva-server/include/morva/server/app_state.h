// The shared state behind the route table, and the function that builds it
// together with the whole table.
//
// Built once per server start by `create_router` and never changed after:
// only what its members point to changes, each under its own lock or atomics.
// Handlers never see the whole record: each names the member it uses as an
// input (router.h), so a handler's signature tells what it can touch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "morva/server/harness_config.h"
#include "morva/server/ingest_sources.h"
#include "morva/server/router.h"
#include "morva/server/session/store.h"

namespace morva::server {

using HarnessConfigHandle = std::shared_ptr<SharedHarnessConfig>;

// The figures of the health routes: how many health calls one server has
// answered, and its uptime, counted from the first health or status call
// (readiness calls and start-up leave the instant unset). The clock is given
// so that tests can move time instead of waiting for it.
class HealthCounters {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit HealthCounters(Now now = &Clock::now) : now_(std::move(now)) {}

  // Counts one health call and returns the new count.
  std::uint64_t count_request() { return requests_.fetch_add(1) + 1; }
  std::uint64_t requests() const { return requests_.load(); }
  // Whole seconds since the first call of this function.
  std::uint64_t uptime_secs();

 private:
  Now now_;
  std::atomic<std::uint64_t> requests_{0};
  std::once_flag started_once_;
  Clock::time_point started_;
};

struct AppState {
  SessionStore sessions;
  HarnessConfigHandle harness_config = make_shared_harness_config();
  std::shared_ptr<HealthCounters> health = std::make_shared<HealthCounters>();
  IngestSourcesHandle ingest_sources = std::make_shared<IngestSources>();
};

Extracted<SessionStore> extract(const RequestContext& context, std::type_identity<SessionStore>);
Extracted<HarnessConfigHandle> extract(const RequestContext& context, std::type_identity<HarnessConfigHandle>);
Extracted<std::shared_ptr<HealthCounters>> extract(const RequestContext& context,
                                                   std::type_identity<std::shared_ptr<HealthCounters>>);
Extracted<IngestSourcesHandle> extract(const RequestContext& context, std::type_identity<IngestSourcesHandle>);

// Every route of the system and the fallback for unknown paths over `state`.
Router create_router(std::shared_ptr<AppState> state);
// The same over a fresh state holding the given store.
Router create_router(SessionStore sessions);

}  // namespace morva::server
