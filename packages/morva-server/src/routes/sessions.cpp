#include "routes/sessions.h"

#include <optional>

#include "analysis/session_analysis.h"
#include "views/sessions.h"
#include "routes/routes.h"

namespace morva::server {

void add_sessions_routes(Router& router) {
  router.get("/api/v1/sessions", list_sessions);
  router.post("/api/v1/sessions", create_session);
  router.get("/api/v1/sessions/{id}", get_session);
  router.del("/api/v1/sessions/{id}", delete_session);
  // An event may name the empty id, and a parameter never matches an empty
  // segment: that session is read and deleted at the path that ends in the
  // slash, which no other route takes.
  router.get("/api/v1/sessions/", get_session_of_empty_id);
  router.del("/api/v1/sessions/", delete_session_of_empty_id);
  router.get("/api/v1/sessions/{id}/checkpoints", list_checkpoints);
  router.post("/api/v1/sessions/{id}/pause", pause_session);
  router.post("/api/v1/sessions/{id}/resume", resume_session);
  router.get("/api/v1/sessions/{id}/analysis", get_session_analysis);
}

// The query string is never read: the list has no paging. Each row's fields
// are copied under its own session's read lock; the text, megabytes for a
// large store, is written with no lock held.
boost::asio::awaitable<HttpResponse> list_sessions(SessionStore sessions) {
  SessionListSnapshot snapshot;
  snapshot.reserve(sessions.size());
  co_await sessions.read_each([&snapshot](const std::string& id, const Session& session) { snapshot.add(id, session); });
  co_return json_text_response(snapshot.text());
}

// Takes nothing from the request, so any body (or none) gets the same refusal.
Json create_session() { return manual_creation_refusal_json(); }

boost::asio::awaitable<Json> get_session(SessionStore sessions, PathText id) {
  std::optional<Json> detail;
  auto copy = [&detail](const Session& session) { detail = session_detail_json(session); };
  const bool live = co_await sessions.read_live(id.text, copy);
  co_return live ? std::move(*detail) : session_not_found_json(id.text);
}

boost::asio::awaitable<Json> delete_session(SessionStore sessions, PathText id) {
  co_return co_await delete_session_everywhere(std::move(sessions), std::move(id.text));
}

// The id is a variable of its own: GCC 12 destroys a temporary twice when it
// shares a full-expression with co_await.
boost::asio::awaitable<Json> get_session_of_empty_id(SessionStore sessions) {
  PathText empty;
  co_return co_await get_session(std::move(sessions), std::move(empty));
}

boost::asio::awaitable<Json> delete_session_of_empty_id(SessionStore sessions) {
  PathText empty;
  co_return co_await delete_session(std::move(sessions), std::move(empty));
}

// Nothing is looked up: no checkpoint is ever stored.
Json list_checkpoints(PathText) { return checkpoints_json(); }

namespace {

// The session's read lock suffices: the control channel synchronises itself.
boost::asio::awaitable<Json> offer_control(const SessionStore& sessions, const std::string& id,
                                          ControlRequest request) {
  std::optional<Json> answer;
  auto offer = [&](const Session& session) { answer = offer_control_request(&session, id, request); };
  const bool live = co_await sessions.read_live(id, offer);
  co_return live ? std::move(*answer) : offer_control_request(nullptr, id, request);
}

}  // namespace

boost::asio::awaitable<Json> pause_session(SessionStore sessions, PathText id) {
  co_return co_await offer_control(sessions, id.text, ControlRequest::Pause);
}

boost::asio::awaitable<Json> resume_session(SessionStore sessions, PathText id) {
  co_return co_await offer_control(sessions, id.text, ControlRequest::Resume);
}

// Built under the session's read lock, the long lists already as text; the
// document is joined after release.
boost::asio::awaitable<HttpResponse> get_session_analysis(SessionStore sessions, PathText id) {
  std::optional<AnalysisReport> report;
  auto build = [&report](const Session& session) { report = build_analysis_report(session); };
  co_await sessions.read_live(id.text, build);
  co_return report ? json_text_response(std::move(*report).text())
                   : json_response(session_not_found_json(id.text));
}

}  // namespace morva::server
