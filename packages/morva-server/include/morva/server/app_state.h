// The one shared record that every route handler can ask for, and the
// function that builds it together with the whole route table.
//
// Built once per server start by `create_router` and never changed after:
// only the store and the configuration behind it change, each under its own
// lock. Shared by reference counting; it ends when the router and the last
// handler in flight have let go.
#pragma once

#include <memory>

#include "morva/server/harness_config.h"
#include "morva/server/router.h"
#include "morva/server/session/store.h"

namespace morva::server {

struct AppState {
  SessionStore sessions;
  std::shared_ptr<SharedHarnessConfig> harness_config;
};

// Every route of the system, the fallback for unknown paths, and the state
// attached: a fresh default HarnessConfig and the given store handle.
Router create_router(SessionStore sessions);

}  // namespace morva::server
