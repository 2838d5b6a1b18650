#include "routes/routes.h"

#include "morva/server/app_state.h"

namespace morva::server {

Router create_router(std::shared_ptr<AppState> state) {
  Router router(std::move(state));
  add_health_routes(router);
  add_stream_routes(router);
  add_ingest_routes(router);
  return router;
}

Router create_router(SessionStore sessions) {
  auto state = std::make_shared<AppState>();
  state->sessions = std::move(sessions);
  return create_router(std::move(state));
}

}  // namespace morva::server
