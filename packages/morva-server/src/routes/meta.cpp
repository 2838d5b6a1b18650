// The self-improvement views. Each listing reads a row of every session, each
// under that session's own read lock, and builds its answer with no lock
// held; the acknowledgements read only their path and touch nothing.
#include <boost/asio/awaitable.hpp>

#include "routes/app_state.h"
#include "views/meta.h"
#include "routes/routes.h"

namespace morva::server {

namespace {
boost::asio::awaitable<Json> improve_harness(SessionStore store, JsonBody body);
boost::asio::awaitable<Json> list_weaknesses(SessionStore store);
boost::asio::awaitable<Json> list_rule_edits(SessionStore store);
boost::asio::awaitable<Json> list_ab_tests(SessionStore store);
Json accept_rule_edit(PathText id);
Json reject_rule_edit(PathText id);
}  // namespace

void add_meta_routes(Router& router) {
  router.post("/api/v1/meta/improve", improve_harness);
  router.get("/api/v1/meta/weaknesses", list_weaknesses);
  router.get("/api/v1/meta/edits", list_rule_edits);
  router.get("/api/v1/meta/ab-tests", list_ab_tests);
  router.post("/api/v1/meta/edits/{id}/accept", accept_rule_edit);
  router.post("/api/v1/meta/edits/{id}/reject", reject_rule_edit);
}

namespace {

template <class View>
boost::asio::awaitable<Json> over_rows(SessionStore store, View view) {
  co_return view(co_await read_rows<MetaSessionRow>(std::move(store)));
}

// The body is required (the layer refuses a missing or malformed one) and
// then ignored.
boost::asio::awaitable<Json> improve_harness(SessionStore store, JsonBody) {
  co_return co_await over_rows(std::move(store), analyze_completed_sessions);
}

boost::asio::awaitable<Json> list_weaknesses(SessionStore store) {
  co_return co_await over_rows(std::move(store), weaknesses_json);
}

boost::asio::awaitable<Json> list_rule_edits(SessionStore store) {
  co_return co_await over_rows(std::move(store), rule_edits_json);
}

boost::asio::awaitable<Json> list_ab_tests(SessionStore store) {
  co_return co_await over_rows(std::move(store), ab_tests_json);
}

Json accept_rule_edit(PathText id) { return rule_edit_accepted_json(id.text); }
Json reject_rule_edit(PathText id) { return rule_edit_rejected_json(id.text); }

}  // namespace

}  // namespace morva::server
