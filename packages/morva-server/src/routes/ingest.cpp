#include "routes/ingest.h"

#include "ingest/status.h"
#include "morva/server/app_state.h"
#include "routes/routes.h"

namespace morva::server {

void add_ingest_routes(Router& router) {
  router.get("/api/v1/agents/status", get_agents_status);
  router.get("/api/v1/ingest/status", get_ingest_status);
}

boost::asio::awaitable<Json> get_ingest_status(SessionStore sessions) {
  auto map = co_await sessions.read();
  co_return ingest_status(*map);
}

boost::asio::awaitable<Json> get_agents_status(SessionStore sessions) {
  auto map = co_await sessions.read();
  co_return agents_status(*map);
}

}  // namespace morva::server
