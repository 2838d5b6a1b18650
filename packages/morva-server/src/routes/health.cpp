/*
 * Answers the three up-checks from the shared counters and the build version. Only health calls
 * count_request, and readiness reads no counter.
 */
#include "routes/health.h"

#include "morva/model/version.h"
#include "routes/routes.h"

namespace morva::server {

void add_health_routes(Router& router) {
  router.get("/api/v1/health", health);
  router.get("/api/v1/status", server_status);
  router.get("/api/v1/health/readiness", readiness);
}

Json health(std::shared_ptr<HealthCounters> counters) {
  // The count is taken before the answer is built, so the reply includes this call.
  const std::uint64_t requests = counters->count_request();
  Json answer = Json::object();
  answer["status"] = "ok";
  answer["uptime_secs"] = counters->uptime_secs();
  answer["requests"] = requests;
  return answer;
}

Json server_status(std::shared_ptr<HealthCounters> counters) {
  Json answer = Json::object();
  answer["version"] = kVersion;
  answer["uptime_secs"] = counters->uptime_secs();
  answer["requests"] = counters->requests();
  return answer;
}

Json readiness() {
  return Json::object({{"ready", true}, {"store", "in_memory"}, {"version", kVersion}});
}

}  // namespace morva::server
