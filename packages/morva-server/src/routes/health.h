// The three answers that tell a client the server is up. They read neither the
// request nor the store, so they answer at once whatever the store is doing.
#pragma once

#include <memory>

#include "morva/model/json.h"
#include "routes/app_state.h"

namespace morva::server {

// Counts this call, then {"requests", "status": "ok", "uptime_secs"}.
Json health(std::shared_ptr<HealthCounters> counters);
// {"requests" (not counting this call), "uptime_secs", "version"}.
Json server_status(std::shared_ptr<HealthCounters> counters);
// {"ready": true, "store": "in_memory", "version"}.
Json readiness();

}  // namespace morva::server
