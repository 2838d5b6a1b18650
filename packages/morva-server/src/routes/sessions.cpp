#include "routes/sessions.h"

#include <optional>

#include "analysis/report_stream.h"
#include "http/answer_body.h"
#include "http/answer_room_wait.h"
#include "views/session_list_stream.h"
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

// The query string is never read: the list has no paging. Megabytes for a
// large store, so it is sent as the client takes it, each row written under
// its own session's read lock from a cursor over the store, which is all a
// reader holds beside its frame (views/session_list_stream.h).
boost::asio::awaitable<HttpResponse> list_sessions(SessionStore sessions) {
  co_return co_await session_list_response(std::move(sessions));
}

// Takes nothing from the request, so any body (or none) gets the same refusal.
Json create_session() { return manual_creation_refusal_json(); }

namespace {

enum class Built { Done, NotFound, Refused };

// Up to this bound, what a read builds is built at once, with no room asked
// for first, and the transport admits it by what it really is: one that
// comes to kSmallAnswerBytes or less always goes, as every small answer
// does, whatever the budget holds. The bounds count each byte of a text as
// the six it may be written as, and the analysis counts what it may write of
// each event and prompt, so an answer of a few kilobytes can be bounded at
// tens; building one costs little, and a read builds on one thread at a
// time, so at most one such build per thread is ever made beside the budget.
constexpr std::size_t kBuiltWithoutRoomBytes = 256 * 1024;

// What a read of one session builds, admitted in the server's answer budget
// for `bound` before a byte of it is built when the bound is large, so that
// a reader refused builds nothing and N readers hold about one answer: the
// session is read once for the bound and again, once there is room (waited
// for holding nothing), to build within it. A session that grew past the
// bound meanwhile is looked at again, a few times at most. A small bound is
// built on the first read.
// Refused, `held_by` says whose answers held the room.
template <class Bound, class Build>
boost::asio::awaitable<Built> build_within_room(const SessionStore& sessions, const std::string& id,
                                                std::shared_ptr<AnswerBudget> server, Bound bound, Build& build,
                                                RoomHeldBy& held_by) {
  constexpr int kLooks = 3;
  for (int look = 0; look < kLooks; ++look) {
    std::size_t bytes = 0;
    bool built = false;
    auto measure = [&](const Session& session) {
      bytes = bound(session);
      if (bytes > kBuiltWithoutRoomBytes) return;
      build(session);
      built = true;
    };
    if (!co_await sessions.read_live(id, measure)) co_return Built::NotFound;
    if (built) co_return Built::Done;
    const std::optional<AnswerLease> room = co_await admit_answer_in_time(server, bytes);
    if (!room) {
      held_by = AnswerBudgets{nullptr, server}.whose_room_refused_answer(bytes);
      co_return Built::Refused;
    }
    auto build_within = [&](const Session& session) {
      if (bound(session) > bytes) return;
      build(session);
      built = true;
    };
    if (!co_await sessions.read_live(id, build_within)) co_return Built::NotFound;
    if (built) co_return Built::Done;
  }
  co_return Built::Refused;
}

// The detail's text is sent whole, with its length, while it is small; a
// larger one is written from the kept entries as the client takes it
// (views/sessions.h), and what is built of it is its short members and
// pointers.
struct DetailAnswer {
  std::optional<Json> whole;
  std::shared_ptr<StreamBody> written;
};

std::size_t detail_built_bound(const Session& session) {
  const std::size_t text = session_detail_bound(session);
  return text <= kSmallAnswerBytes ? text : session_detail_built_bound(session);
}

}  // namespace

// The detail copies every kept output and finding, which quote clients'
// texts: a hundred megabytes for some sessions, so past a small answer it is
// written from the kept entries, never copied.
boost::asio::awaitable<HttpResponse> get_session(SessionStore sessions, PathText id, ServerAnswers answers) {
  DetailAnswer detail;
  auto take = [&detail](const Session& session) {
    if (session_detail_bound(session) <= kSmallAnswerBytes) {
      detail = DetailAnswer{session_detail_json(session), nullptr};
    } else {
      detail = DetailAnswer{std::nullopt, session_detail_body(session)};
    }
  };
  RoomHeldBy held_by = RoomHeldBy::OtherClients;
  const Built built =
      co_await build_within_room(sessions, id.text, answers.budget, detail_built_bound, take, held_by);
  if (built == Built::Done) {
    if (detail.whole) co_return json_response(*detail.whole);
    co_return streamed_json_response(std::move(detail.written), std::nullopt);
  }
  // Found, but refused: answers not yet read held the room all the while.
  co_return built == Built::Refused ? over_budget_response(HttpResponse{}, held_by)
                                    : json_response(session_not_found_json(id.text));
}

boost::asio::awaitable<Json> delete_session(SessionStore sessions, PathText id) {
  co_return co_await delete_session_everywhere(std::move(sessions), std::move(id.text));
}

// The id is a variable of its own: GCC 12 destroys a temporary twice when it
// shares a full-expression with co_await.
boost::asio::awaitable<HttpResponse> get_session_of_empty_id(SessionStore sessions, ServerAnswers answers) {
  PathText empty;
  co_return co_await get_session(std::move(sessions), std::move(empty), std::move(answers));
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

// The short members are built under the session's read lock, beside
// pointers to its events, at once when they are bounded small and otherwise
// once the server's answer budget has room for them; the long lists are
// written from those as the client takes the answer
// (analysis/report_stream.h).
boost::asio::awaitable<HttpResponse> get_session_analysis(SessionStore sessions, PathText id,
                                                          ServerAnswers answers) {
  std::shared_ptr<StreamBody> body;
  auto take = [&body](const Session& session) { body = analysis_report_body(session); };
  RoomHeldBy held_by = RoomHeldBy::OtherClients;
  const Built built = co_await build_within_room(sessions, id.text, answers.budget, analysis_built_bound, take, held_by);
  if (built == Built::Done) co_return streamed_json_response(std::move(body), std::nullopt);
  // Found, but refused: answers not yet read held the room all the while.
  co_return built == Built::Refused ? over_budget_response(HttpResponse{}, held_by)
                                    : json_response(session_not_found_json(id.text));
}

}  // namespace morva::server
