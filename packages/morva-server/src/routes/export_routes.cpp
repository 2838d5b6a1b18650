/*
 * Answers the export and alerting routes from the fixed target table and the request. The listing
 * builds every row from kTargets with enabled false and an empty endpoint. The test and trigger
 * routes echo a path or body field with fixed status texts. The update routes either refuse or
 * echo without keeping anything.
 */
#include "routes/export_routes.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/json_reads.h"
#include "routes/routes.h"

namespace morva::server {

void add_export_routes(Router& router) {
  router.get("/api/v1/export/configs", list_export_configs);
  router.put("/api/v1/export/configs", update_export_config);
  router.post("/api/v1/export/test/{target}", test_export_target);
  router.post("/api/v1/export/trigger", trigger_export);
  router.get("/api/v1/export/alerting", get_alerting);
  router.put("/api/v1/export/alerting", update_alerting);
}

namespace {

// Only the batch size and the flush interval differ between rows; every other listed field is the
// same constant for all of them.
struct TargetRow {
  std::string_view target;
  std::uint64_t batch_size;
  std::uint64_t flush_interval_secs;
};

// Paging and chat services take every record at once and soon; the others
// ship in batches.
constexpr std::array kTargets{
    TargetRow{"langfuse", 100, 30},     TargetRow{"wandb", 100, 30},
    TargetRow{"opentelemetry", 100, 30}, TargetRow{"pagerduty", 1, 5},
    TargetRow{"opsgenie", 1, 5},        TargetRow{"splunk", 100, 30},
    TargetRow{"elasticsearch", 100, 30}, TargetRow{"datadog", 100, 30},
    TargetRow{"slack", 1, 5},           TargetRow{"discord", 1, 5},
};

// Both alerting channels get this same disabled value with an empty routing key.
Json disabled_channel() { return Json::object({{"enabled", false}, {"routing_key", ""}}); }

}  // namespace

Json export_config_list() {
  Json rows = Json::array();
  for (const TargetRow& row : kTargets) {
    Json out = Json::object();
    out["batch_size"] = row.batch_size;
    out["enabled"] = false;
    out["endpoint"] = "";
    out["flush_interval_secs"] = row.flush_interval_secs;
    out["target"] = std::string(row.target);
    rows.push_back(std::move(out));
  }
  return rows;
}

Json list_export_configs() { return Json::object({{"configs", export_config_list()}}); }

Reply<Json> update_export_config() { return reject(400, "export configurations cannot be changed"); }

Json test_export_target(PathText target) {
  Json out = Json::object();
  out["connected"] = false;
  out["message"] = "API key not configured";
  // The path segment is echoed as given and never checked against kTargets, so an unknown target
  // gets the same answer.
  out["target"] = std::move(target.text);
  return out;
}

// "queued" only acknowledges: nothing is looked up, queued or sent.
Json trigger_export(JsonBody body) {
  Json out = Json::object();
  // With no session_id in the body, the answer echoes an empty string.
  out["exported"] = std::string(text_of(body.value, "session_id").value_or(""));
  out["status"] = "queued";
  return out;
}

Json get_alerting() {
  return Json::object({{"opsgenie", disabled_channel()}, {"pagerduty", disabled_channel()}});
}

// Echoes the body and keeps nothing: the next read answers the fixed settings.
Json update_alerting(JsonBody body) {
  Json out = Json::object();
  out["alert_config"] = std::move(body.value);
  out["updated"] = true;
  return out;
}

}  // namespace morva::server
