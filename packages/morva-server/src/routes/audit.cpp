// The audit trail of one session. Each handler takes the store's read lock
// once, builds its whole answer under it (every event's JSON included) and
// lets go before the router writes the text.
#include <boost/asio/awaitable.hpp>

#include "routes/app_state.h"
#include "views/audit.h"
#include "routes/routes.h"

namespace morva::server {
namespace {

using boost::asio::awaitable;

awaitable<Json> audit_events(SessionStore store, PathText id, QueryMap query);
awaitable<Json> audit_report(SessionStore store, PathText id);
awaitable<Json> audit_export(SessionStore store, PathText id, QueryMap query);
awaitable<Json> audit_replay(SessionStore store, PathText id);

}  // namespace

void add_audit_routes(Router& router) {
  router.get("/api/v1/sessions/{id}/audit", audit_events);
  router.get("/api/v1/sessions/{id}/audit/report", audit_report);
  router.get("/api/v1/sessions/{id}/audit/export", audit_export);
  router.get("/api/v1/sessions/{id}/audit/replay", audit_replay);
}

namespace {

const Session* find(const SessionMap& sessions, const std::string& id) {
  auto found = sessions.find(id);
  return found == sessions.end() ? nullptr : &found->second;
}

awaitable<Json> audit_events(SessionStore store, PathText id, QueryMap query) {
  auto sessions = co_await store.read();
  co_return audit_events_json(find(*sessions, id.text), id.text, query.values());
}

awaitable<Json> audit_report(SessionStore store, PathText id) {
  auto sessions = co_await store.read();
  co_return audit_report_json(find(*sessions, id.text), id.text);
}

awaitable<Json> audit_export(SessionStore store, PathText id, QueryMap query) {
  auto sessions = co_await store.read();
  co_return audit_export_json(find(*sessions, id.text), id.text, query.values());
}

awaitable<Json> audit_replay(SessionStore store, PathText id) {
  auto sessions = co_await store.read();
  co_return audit_replay_json(find(*sessions, id.text), id.text);
}

}  // namespace
}  // namespace morva::server
