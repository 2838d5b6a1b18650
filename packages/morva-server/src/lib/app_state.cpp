#include "morva/server/app_state.h"

#include "routes/routes.h"

namespace morva::server {

Router create_router(SessionStore sessions) {
  auto state = std::make_shared<AppState>(AppState{std::move(sessions), make_shared_harness_config()});
  Router router(std::move(state));
  add_health_routes(router);
  add_dashboard_routes(router);
  return router;
}

}  // namespace morva::server
