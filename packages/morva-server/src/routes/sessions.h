// The /api/v1/sessions routes: list, detail, manual creation (refused),
// checkpoints, deletion, pause and resume requests, and the analysis report.
// Each takes its session's lock once (the list: each session's read lock in
// turn, one at a time; the detail and the analysis: once to size what they
// build, once to build it), for one step, and answers after release.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "morva/model/json.h"
#include "routes/app_state.h"
#include "http/router.h"
#include "session/store.h"

namespace morva::server {

boost::asio::awaitable<HttpResponse> list_sessions(SessionStore sessions);
Json create_session();
boost::asio::awaitable<HttpResponse> get_session(SessionStore sessions, PathText id, ServerAnswers answers);
boost::asio::awaitable<Json> delete_session(SessionStore sessions, PathText id);
boost::asio::awaitable<HttpResponse> get_session_of_empty_id(SessionStore sessions, ServerAnswers answers);
boost::asio::awaitable<Json> delete_session_of_empty_id(SessionStore sessions);
Json list_checkpoints(PathText id);
boost::asio::awaitable<Json> pause_session(SessionStore sessions, PathText id);
boost::asio::awaitable<Json> resume_session(SessionStore sessions, PathText id);
boost::asio::awaitable<HttpResponse> get_session_analysis(SessionStore sessions, PathText id, ServerAnswers answers);

}  // namespace morva::server
