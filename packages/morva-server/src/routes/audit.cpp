// The audit trail of one session. Each handler takes the store's read lock
// once, builds its whole answer under it (every event's JSON included) and
// lets go before the router writes the text.
#include <boost/asio/awaitable.hpp>

#include "morva/server/app_state.h"
#include "morva/server/async_route.h"
#include "reports/audit_views.h"
#include "routes/routes.h"

namespace morva::server {
namespace {

using boost::asio::awaitable;

awaitable<Json> audit_events(std::shared_ptr<AppState> state, PathText id, QueryMap query);
awaitable<Json> audit_report(std::shared_ptr<AppState> state, PathText id);
awaitable<Json> audit_export(std::shared_ptr<AppState> state, PathText id, QueryMap query);
awaitable<Json> audit_replay(std::shared_ptr<AppState> state, PathText id);

}  // namespace

void add_audit_routes(Router& router) {
  add_async_get(router, "/api/v1/sessions/{id}/audit", audit_events);
  add_async_get(router, "/api/v1/sessions/{id}/audit/report", audit_report);
  add_async_get(router, "/api/v1/sessions/{id}/audit/export", audit_export);
  add_async_get(router, "/api/v1/sessions/{id}/audit/replay", audit_replay);
}

namespace {

const Session* find(const SessionMap& sessions, const std::string& id) {
  auto found = sessions.find(id);
  return found == sessions.end() ? nullptr : &found->second;
}

awaitable<Json> audit_events(std::shared_ptr<AppState> state, PathText id, QueryMap query) {
  auto sessions = co_await state->sessions.read();
  co_return audit_events_json(find(*sessions, id.text), id.text, query.values());
}

awaitable<Json> audit_report(std::shared_ptr<AppState> state, PathText id) {
  auto sessions = co_await state->sessions.read();
  co_return audit_report_json(find(*sessions, id.text), id.text);
}

awaitable<Json> audit_export(std::shared_ptr<AppState> state, PathText id, QueryMap query) {
  auto sessions = co_await state->sessions.read();
  co_return audit_export_json(find(*sessions, id.text), id.text, query.values());
}

awaitable<Json> audit_replay(std::shared_ptr<AppState> state, PathText id) {
  auto sessions = co_await state->sessions.read();
  co_return audit_replay_json(find(*sessions, id.text), id.text);
}

}  // namespace
}  // namespace morva::server
