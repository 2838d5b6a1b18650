// The live switchboard of supervision rules and the harness's fixed answers.
// Neither harness route takes a session's lock; each holds the
// configuration's lock only while it copies or switches, never while a body
// is read or an answer sent.
#include <boost/asio/awaitable.hpp>

#include "routes/app_state.h"
#include "views/harness.h"
#include "routes/routes.h"

namespace morva::server {

namespace {
boost::asio::awaitable<Json> get_harness_config(HarnessConfigHandle config);
boost::asio::awaitable<Json> update_harness_config(HarnessConfigHandle config, JsonBody body);
}  // namespace

void add_harness_routes(Router& router) {
  router.get("/api/v1/harness", get_harness_config);
  router.put("/api/v1/harness", update_harness_config);
  router.get("/api/v1/harness/versions", harness_versions);
  router.get("/api/v1/harness/detectors/efficacy", detector_efficacy);
  router.get("/api/v1/harness/strategies/efficacy", strategy_efficacy);
}

namespace {

boost::asio::awaitable<Json> get_harness_config(HarnessConfigHandle config) {
  Json answer;
  {
    auto guard = co_await config->read();
    answer = harness_config_json(*guard);
  }
  co_return answer;
}

boost::asio::awaitable<Json> update_harness_config(HarnessConfigHandle config, JsonBody body) {
  const HarnessSwitch request = harness_switch_from_body(body.value);
  Json answer;
  {
    auto guard = co_await config->write();
    answer = apply_harness_switch(*guard, request);
  }
  co_return answer;
}

}  // namespace

}  // namespace morva::server
