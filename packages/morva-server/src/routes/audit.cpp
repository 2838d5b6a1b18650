// The audit trail of one session. Each handler takes the session's read lock
// once. The two answers that repeat every held event take only pointers to
// the events' stored texts under it and send them after it is gone, piece by
// piece as the client takes them (http/answer_body.h); the others are small
// and built whole.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "routes/app_state.h"
#include "views/audit.h"
#include "routes/routes.h"

namespace morva::server {
namespace {

using boost::asio::awaitable;

awaitable<HttpResponse> audit_events(SessionStore store, PathText id, QueryMap query);
awaitable<Json> audit_report(SessionStore store, PathText id);
awaitable<Json> audit_export(SessionStore store, PathText id, QueryMap query);
awaitable<HttpResponse> audit_replay(SessionStore store, PathText id);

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

// The body of a live session's answer taken by `take` under its read lock,
// written as the client takes it; `missing` (built) for a session there is
// not.
template <class Take, class Missing>
awaitable<HttpResponse> with_session_body(const SessionStore& store, const std::string& id, Take take,
                                          Missing missing) {
  std::shared_ptr<StreamBody> body;
  auto visit = [&](const Session& session) { body = take(session); };
  const bool live = co_await store.read_live(id, visit);
  co_return live ? streamed_json_response(std::move(body), std::nullopt) : json_response(missing());
}

// The builders are named locals: GCC 12 destroys a temporary twice when it
// shares a full-expression with co_await.
awaitable<HttpResponse> audit_events(SessionStore store, PathText id, QueryMap query) {
  auto take = [&](const Session& session) { return audit_events_body(session, id.text, query.values()); };
  auto missing = [&] { return audit_events_json(nullptr, id.text, query.values()); };
  co_return co_await with_session_body(store, id.text, take, missing);
}

awaitable<Json> audit_report(SessionStore store, PathText id) {
  auto build = [&](const Session* session) { return audit_report_json(session, id.text); };
  co_return co_await with_session(store, id.text, build);
}

awaitable<Json> audit_export(SessionStore store, PathText id, QueryMap query) {
  auto build = [&](const Session* session) { return audit_export_json(session, id.text, query.values()); };
  co_return co_await with_session(store, id.text, build);
}

awaitable<HttpResponse> audit_replay(SessionStore store, PathText id) {
  auto take = [&](const Session& session) { return audit_replay_body(session, id.text); };
  auto missing = [&] { return audit_replay_json(nullptr, id.text); };
  co_return co_await with_session_body(store, id.text, take, missing);
}

}  // namespace
}  // namespace morva::server
