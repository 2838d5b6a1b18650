// The health routes through the real route table, over a server state whose
// clock the test moves: every scenario starts from a fresh state, so the
// tests pass however often they are repeated.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "routes/app_state.h"
#include "routes/routes.h"
#include "http/http_service.h"

namespace morva::server {
namespace {

class HealthRoutes {
 public:
  using Clock = HealthCounters::Clock;

  HealthRoutes() : service_(create_router(make_state()), OriginPolicy::for_port(3000)) {}

  // Moves the server's clock on.
  void Advance(std::chrono::milliseconds by) { *now_ += std::chrono::duration_cast<Clock::duration>(by).count(); }

  HttpResponse Call(HttpMethod method, const std::string& path) {
    HttpRequest request = make_request(method, path);
    request.headers.add("Host", "127.0.0.1:3000");
    return handle_blocking(service_, std::move(request));
  }
  std::string Get(const std::string& path) {
    HttpResponse response = Call(HttpMethod::Get, path);
    EXPECT_EQ(response.status, 200) << path;
    const std::string* type = response.headers.find("content-type");
    EXPECT_TRUE(type && *type == "application/json") << path;
    return response.body;
  }

 private:
  std::shared_ptr<AppState> make_state() {
    auto state = std::make_shared<AppState>();
    state->health = std::make_shared<HealthCounters>([now = now_] { return Clock::time_point(Clock::duration(now->load())); });
    return state;
  }

  // Shared with the clock function: ticks since the clock's epoch.
  std::shared_ptr<std::atomic<Clock::rep>> now_ = std::make_shared<std::atomic<Clock::rep>>(
      std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1)).count());
  HttpService service_;
};

TEST(HealthRoutes, CountHealthCallsAndUptimeFromTheFirstHealthOrStatusCall) {
  HealthRoutes server;
  const std::string readiness = R"({"ready":true,"store":"in_memory","version":"0.3.0"})";

  // Readiness neither counts nor starts the clock.
  EXPECT_EQ(server.Get("/api/v1/health/readiness"), readiness);
  server.Advance(std::chrono::milliseconds(5000));
  EXPECT_EQ(server.Get("/api/v1/status"), R"({"requests":0,"uptime_secs":0,"version":"0.3.0"})");

  EXPECT_EQ(server.Get("/api/v1/health"), R"({"requests":1,"status":"ok","uptime_secs":0})");
  EXPECT_EQ(server.Get("/api/v1/health"), R"({"requests":2,"status":"ok","uptime_secs":0})");
  // Another method on the path is the router's answer and other routes do
  // not count.
  EXPECT_EQ(server.Call(HttpMethod::Post, "/api/v1/health").status, 405);
  EXPECT_EQ(server.Call(HttpMethod::Get, "/api/v1/no-such").status, 404);
  EXPECT_EQ(server.Get("/api/v1/status"), R"({"requests":2,"uptime_secs":0,"version":"0.3.0"})");
  server.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(server.Get("/api/v1/health"), R"({"requests":3,"status":"ok","uptime_secs":0})");
  EXPECT_EQ(server.Get("/api/v1/status"), R"({"requests":3,"uptime_secs":0,"version":"0.3.0"})");

  // Whole seconds, the fraction dropped.
  server.Advance(std::chrono::milliseconds(601));
  EXPECT_EQ(server.Get("/api/v1/status"), R"({"requests":3,"uptime_secs":1,"version":"0.3.0"})");
  server.Advance(std::chrono::milliseconds(3599'399));
  EXPECT_EQ(server.Get("/api/v1/health"), R"({"requests":4,"status":"ok","uptime_secs":3600})");
  EXPECT_EQ(server.Get("/api/v1/health/readiness"), readiness);

  // Counting is atomic: no call is lost between threads.
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&server] {
      for (int i = 0; i < 250; ++i) server.Call(HttpMethod::Get, "/api/v1/health");
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(parse_json(server.Get("/api/v1/status")).value_or(Json())["requests"], 2004);
}

}  // namespace
}  // namespace morva::server

namespace morva::server {
namespace {

TEST(HealthRoutes, EachServerCountsFromZero) {
  // Two servers in one process: the figures belong to a server, not to the
  // loaded module.
  HealthRoutes first;
  HealthRoutes second;
  EXPECT_EQ(first.Get("/api/v1/health"), R"({"requests":1,"status":"ok","uptime_secs":0})");
  EXPECT_EQ(first.Get("/api/v1/health"), R"({"requests":2,"status":"ok","uptime_secs":0})");
  EXPECT_EQ(second.Get("/api/v1/health"), R"({"requests":1,"status":"ok","uptime_secs":0})");
}

}  // namespace
}  // namespace morva::server
