// Store-wide analytics. Each handler takes the store's read lock once, walks
// the map once and lets go before the router writes the text.
#include <boost/asio/awaitable.hpp>

#include "morva/server/app_state.h"
#include "morva/server/async_route.h"
#include "reports/analytics_views.h"
#include "routes/routes.h"

namespace morva::server {
namespace {

using boost::asio::awaitable;

awaitable<Json> analytics_overview(std::shared_ptr<AppState> state);
awaitable<Json> analytics_tokens(std::shared_ptr<AppState> state);
awaitable<Json> analytics_costs(std::shared_ptr<AppState> state);
awaitable<Json> analytics_interventions(std::shared_ptr<AppState> state);
awaitable<Json> analytics_health(std::shared_ptr<AppState> state);

}  // namespace

void add_analytics_routes(Router& router) {
  add_async_get(router, "/api/v1/analytics/overview", analytics_overview);
  add_async_get(router, "/api/v1/analytics/tokens", analytics_tokens);
  add_async_get(router, "/api/v1/analytics/costs", analytics_costs);
  add_async_get(router, "/api/v1/analytics/interventions", analytics_interventions);
  add_async_get(router, "/api/v1/analytics/health", analytics_health);
}

namespace {

awaitable<Json> analytics_overview(std::shared_ptr<AppState> state) {
  auto sessions = co_await state->sessions.read();
  co_return analytics_overview_json(*sessions);
}

awaitable<Json> analytics_tokens(std::shared_ptr<AppState> state) {
  auto sessions = co_await state->sessions.read();
  co_return analytics_tokens_json(*sessions);
}

awaitable<Json> analytics_costs(std::shared_ptr<AppState> state) {
  auto sessions = co_await state->sessions.read();
  co_return analytics_costs_json(*sessions);
}

awaitable<Json> analytics_interventions(std::shared_ptr<AppState> state) {
  auto sessions = co_await state->sessions.read();
  co_return analytics_interventions_json(*sessions);
}

awaitable<Json> analytics_health(std::shared_ptr<AppState> state) {
  auto sessions = co_await state->sessions.read();
  co_return analytics_health_json(*sessions);
}

}  // namespace
}  // namespace morva::server
