// Store-wide analytics. Each handler reads every session under its own read
// lock, walks them once and lets go before the router writes the text.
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
  const SessionsView sessions = co_await store.read_all();
  co_return analytics_overview_json(sessions);
}

awaitable<Json> analytics_tokens(SessionStore store) {
  const SessionsView sessions = co_await store.read_all();
  co_return analytics_tokens_json(sessions);
}

awaitable<Json> analytics_costs(SessionStore store) {
  const SessionsView sessions = co_await store.read_all();
  co_return analytics_costs_json(sessions);
}

awaitable<Json> analytics_interventions(SessionStore store) {
  const SessionsView sessions = co_await store.read_all();
  co_return analytics_interventions_json(sessions);
}

awaitable<Json> analytics_health(SessionStore store) {
  const SessionsView sessions = co_await store.read_all();
  co_return analytics_health_json(sessions);
}

}  // namespace
}  // namespace morva::server
