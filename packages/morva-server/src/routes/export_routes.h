// The export and alerting routes. They describe where telemetry and alerts
// would go and acknowledge requests, and nothing more: no handler opens a
// connection, resolves a name, starts a task, stores anything or logs a body
// (alerting bodies carry routing keys). Every answer is built from constants
// or the request. Should a real exporter ever be added, its targets must come
// from the user's own configuration, never from a request body.
#pragma once

#include "morva/model/json.h"
#include "http/router.h"

namespace morva::server {

// The ten export target rows, all disabled with an empty endpoint.
Json export_config_list();

Json list_export_configs();
// The configurations are fixed: every request is refused with 400, before
// any body is read.
Reply<Json> update_export_config();
Json test_export_target(PathText target);
Json trigger_export(JsonBody body);
Json get_alerting();
Json update_alerting(JsonBody body);

}  // namespace morva::server
