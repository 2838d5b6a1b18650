// The three answers that tell a client the server is up. They read neither the
// request nor the state, so they answer at once whatever the store is doing.
//
// Process-wide: the request counter and the start instant belong to the
// loaded module, not to one server run, and are never reset.
#pragma once

#include "morva/model/json.h"

namespace morva::server {

// Counts this call, then {"requests", "status": "ok", "uptime_secs"}.
Json health();
// {"requests" (not counting this call), "uptime_secs", "version"}.
Json server_status();
// {"ready": true, "store": "in_memory", "version"}.
Json readiness();

}  // namespace morva::server
