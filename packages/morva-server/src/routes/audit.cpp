// The audit trail of one session. Each handler takes the session's read lock
// once, builds its whole answer under it (every event's JSON included) and
// lets go before the router writes the text.
#include <optional>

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

// Calls `build` with the session of `id` under its read lock (null when
// there is none).
template <class Build>
awaitable<Json> with_session(const SessionStore& store, const std::string& id, Build build) {
  std::optional<Json> answer;
  auto visit = [&](const Session& session) { answer = build(&session); };
  const bool live = co_await store.read_live(id, visit);
  co_return live ? std::move(*answer) : build(nullptr);
}

// The builders are named locals: GCC 12 destroys a temporary twice when it
// shares a full-expression with co_await.
awaitable<Json> audit_events(SessionStore store, PathText id, QueryMap query) {
  auto build = [&](const Session* session) { return audit_events_json(session, id.text, query.values()); };
  co_return co_await with_session(store, id.text, build);
}

awaitable<Json> audit_report(SessionStore store, PathText id) {
  auto build = [&](const Session* session) { return audit_report_json(session, id.text); };
  co_return co_await with_session(store, id.text, build);
}

awaitable<Json> audit_export(SessionStore store, PathText id, QueryMap query) {
  auto build = [&](const Session* session) { return audit_export_json(session, id.text, query.values()); };
  co_return co_await with_session(store, id.text, build);
}

awaitable<Json> audit_replay(SessionStore store, PathText id) {
  auto build = [&](const Session* session) { return audit_replay_json(session, id.text); };
  co_return co_await with_session(store, id.text, build);
}

}  // namespace
}  // namespace morva::server
