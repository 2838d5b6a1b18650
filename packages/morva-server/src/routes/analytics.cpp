// Store-wide analytics. The totals are counted over every session, each
// under its own read lock; the lists of a row per session grow with the
// store, so they are written as the client takes them from a cursor over the
// store (views/analytics.h).
#include <boost/asio/awaitable.hpp>

#include "routes/app_state.h"
#include "views/analytics.h"
#include "routes/routes.h"

namespace morva::server {
namespace {

using boost::asio::awaitable;

awaitable<Json> analytics_overview(SessionStore store);
awaitable<HttpResponse> analytics_tokens(SessionStore store);
awaitable<HttpResponse> analytics_costs(SessionStore store);
awaitable<Json> analytics_interventions(SessionStore store);
awaitable<HttpResponse> analytics_health(SessionStore store);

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
  co_return analytics_overview_json(co_await read_analytics_totals(std::move(store)));
}

awaitable<HttpResponse> analytics_tokens(SessionStore store) {
  co_return co_await analytics_list_response(std::move(store), AnalyticsList::Tokens);
}

awaitable<HttpResponse> analytics_costs(SessionStore store) {
  co_return co_await analytics_list_response(std::move(store), AnalyticsList::Costs);
}

awaitable<Json> analytics_interventions(SessionStore store) {
  co_return analytics_interventions_json(co_await read_analytics_totals(std::move(store)));
}

awaitable<HttpResponse> analytics_health(SessionStore store) {
  co_return co_await analytics_list_response(std::move(store), AnalyticsList::Health);
}

}  // namespace
}  // namespace morva::server
