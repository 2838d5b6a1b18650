// The whole route table, and one registration function per route group,
// each defined at the top of its own file under routes/. create_router calls
// them in route-table order.
#pragma once

#include <memory>

#include "http/router.h"
#include "routes/app_state.h"
#include "session/store.h"

namespace morva::server {

// Every route of the system and the fallback for unknown paths over `state`.
Router create_router(std::shared_ptr<AppState> state);
// The same over a fresh state holding the given store.
Router create_router(SessionStore sessions);

void add_health_routes(Router& router);
void add_stream_routes(Router& router);
void add_ingest_routes(Router& router);
void add_compliance_routes(Router& router);
void add_export_routes(Router& router);
void add_audit_routes(Router& router);
void add_analytics_routes(Router& router);
void add_harness_routes(Router& router);
void add_meta_routes(Router& router);
void add_skills_routes(Router& router);
void add_mcp_routes(Router& router);
void add_admin_routes(Router& router);
void add_auth_routes(Router& router);
void add_cloud_routes(Router& router);
void add_marketplace_routes(Router& router);
void add_dashboard_routes(Router& router);
void add_sessions_routes(Router& router);

}  // namespace morva::server
