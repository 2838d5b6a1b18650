// Store-wide analytics. Each handler reads a row of every session, each under
// that session's own read lock, and builds its answer with no lock held.
#include <boost/asio/awaitable.hpp>

#include "routes/app_state.h"
#include "views/analytics.h"
#include "routes/routes.h"

namespace morva::server {
namespace {

using boost::asio::awaitable;

awaitable<Json> analytics_overview(SessionStore store);
awaitable<Json> analytics_tokens(SessionStore store);
awaitable<Json> analytics_costs(SessionStore store);
awaitable<Json> analytics_interventions(SessionStore store);
awaitable<Json> analytics_health(SessionStore store);

}  // namespace

void add_analytics_routes(Router& router) {
  router.get("/api/v1/analytics/overview", analytics_overview);
  router.get("/api/v1/analytics/tokens", analytics_tokens);
  router.get("/api/v1/analytics/costs", analytics_costs);
  router.get("/api/v1/analytics/interventions", analytics_interventions);
  router.get("/api/v1/analytics/health", analytics_health);
}

namespace {

awaitable<Json> analytics_overview(SessionStore store) {
  co_return analytics_overview_json(co_await read_rows<AnalyticsRow>(std::move(store)));
}

awaitable<Json> analytics_tokens(SessionStore store) {
  co_return analytics_tokens_json(co_await read_rows<AnalyticsRow>(std::move(store)));
}

awaitable<Json> analytics_costs(SessionStore store) {
  co_return analytics_costs_json(co_await read_rows<AnalyticsRow>(std::move(store)));
}

awaitable<Json> analytics_interventions(SessionStore store) {
  co_return analytics_interventions_json(co_await read_rows<AnalyticsRow>(std::move(store)));
}

awaitable<Json> analytics_health(SessionStore store) {
  co_return analytics_health_json(co_await read_rows<AnalyticsRow>(std::move(store)));
}

}  // namespace
}  // namespace morva::server
