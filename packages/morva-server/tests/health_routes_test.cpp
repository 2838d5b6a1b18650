// The health routes through the real route table. Their counter and start
// instant are process-wide, so this file holds one scenario from a fresh
// process: its first calls must see the initial state.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "morva/server/app_state.h"
#include "morva/server/http_service.h"

namespace morva::server {
namespace {

class HealthRoutes {
 public:
  HealthRoutes() : service_(create_router(SessionStore()), OriginPolicy::for_port(3000)) {}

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
  HttpService service_;
};

TEST(HealthRoutes, CountHealthCallsAndUptimeFromTheFirstHealthOrStatusCall) {
  HealthRoutes server;
  const std::string readiness = R"({"ready":true,"store":"in_memory","version":"0.3.0"})";

  // Readiness neither counts nor starts the clock.
  using Clock = std::chrono::steady_clock;
  EXPECT_EQ(server.Get("/api/v1/health/readiness"), readiness);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Clock::time_point first_before = Clock::now();
  EXPECT_EQ(server.Get("/api/v1/status"), R"({"requests":0,"uptime_secs":0,"version":"0.3.0"})");
  Clock::time_point first_after = Clock::now();

  EXPECT_EQ(server.Get("/api/v1/health"), R"({"requests":1,"status":"ok","uptime_secs":0})");
  EXPECT_EQ(server.Get("/api/v1/health"), R"({"requests":2,"status":"ok","uptime_secs":0})");
  // Another method on the path is the router's answer and other routes do
  // not count.
  EXPECT_EQ(server.Call(HttpMethod::Post, "/api/v1/health").status, 405);
  EXPECT_EQ(server.Call(HttpMethod::Get, "/api/v1/no-such").status, 404);
  EXPECT_EQ(server.Get("/api/v1/status"), R"({"requests":2,"uptime_secs":0,"version":"0.3.0"})");
  EXPECT_EQ(server.Get("/api/v1/health"), R"({"requests":3,"status":"ok","uptime_secs":0})");
  EXPECT_EQ(server.Get("/api/v1/status"), R"({"requests":3,"uptime_secs":0,"version":"0.3.0"})");

  // Whole seconds, the fraction dropped: about 1.6 s must read 1. The clock
  // started during the first status call; the bounds allow for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600) - (Clock::now() - first_after));
  Clock::time_point last_before = Clock::now();
  Json status = parse_json(server.Get("/api/v1/status")).value_or(Json());
  Clock::time_point last_after = Clock::now();
  auto whole_seconds = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  ASSERT_TRUE(status["uptime_secs"].is_number_unsigned()) << status;
  EXPECT_GE(status["uptime_secs"].get<std::int64_t>(), whole_seconds(last_before - first_after)) << status;
  EXPECT_LE(status["uptime_secs"].get<std::int64_t>(), whole_seconds(last_after - first_before)) << status;
  EXPECT_EQ(status["requests"], 3) << status;
  EXPECT_EQ(server.Get("/api/v1/health/readiness"), readiness);

  // Counting is atomic: no call is lost between threads.
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&server] {
      for (int i = 0; i < 250; ++i) server.Call(HttpMethod::Get, "/api/v1/health");
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(parse_json(server.Get("/api/v1/status")).value_or(Json())["requests"], 2003);
}

}  // namespace
}  // namespace morva::server
