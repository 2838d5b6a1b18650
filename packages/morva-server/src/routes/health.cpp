#include "routes/health.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "morva/model/version.h"
#include "routes/routes.h"

namespace morva::server {

void add_health_routes(Router& router) {
  router.get("/api/v1/health", health);
  router.get("/api/v1/status", server_status);
  router.get("/api/v1/health/readiness", readiness);
}

namespace {

std::atomic<std::uint64_t> request_count{0};

// The uptime counts from the first health or status call, not from the
// server's start: readiness calls and start-up leave the instant unset.
std::uint64_t uptime_secs() {
  using Clock = std::chrono::steady_clock;
  static std::once_flag once;
  static Clock::time_point start_time;
  std::call_once(once, [] { start_time = Clock::now(); });
  auto elapsed = Clock::now() - start_time;
  if (elapsed < Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace

Json health() {
  request_count.fetch_add(1);
  Json answer = Json::object();
  answer["status"] = "ok";
  answer["uptime_secs"] = uptime_secs();
  answer["requests"] = request_count.load();
  return answer;
}

Json server_status() {
  Json answer = Json::object();
  answer["version"] = kVersion;
  answer["uptime_secs"] = uptime_secs();
  answer["requests"] = request_count.load();
  return answer;
}

Json readiness() {
  return Json::object({{"ready", true}, {"store", "in_memory"}, {"version", kVersion}});
}

}  // namespace morva::server
