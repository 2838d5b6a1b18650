/*
 * Builds the server's one Router by giving it the shared AppState and then calling every route
 * group's registration function in turn. The overload that takes only a SessionStore first wraps
 * that store in a fresh AppState.
 */
#include "routes/routes.h"

#include "routes/app_state.h"

namespace morva::server {

Router create_router(std::shared_ptr<AppState> state) {
  Router router(std::move(state));
  add_health_routes(router);
  add_stream_routes(router);
  add_ingest_routes(router);
  add_compliance_routes(router);
  add_export_routes(router);
  add_audit_routes(router);
  add_analytics_routes(router);
  add_harness_routes(router);
  add_meta_routes(router);
  add_skills_routes(router);
  add_mcp_routes(router);
  add_admin_routes(router);
  add_auth_routes(router);
  add_cloud_routes(router);
  add_marketplace_routes(router);
  add_dashboard_routes(router);
  add_sessions_routes(router);
  return router;
}

Router create_router(SessionStore sessions) {
  auto state = std::make_shared<AppState>();
  // Every other AppState member keeps its default value.
  state->sessions = std::move(sessions);
  return create_router(std::move(state));
}

}  // namespace morva::server
