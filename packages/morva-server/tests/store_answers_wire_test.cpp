// Answers over the whole store on the wire, with answer budgets far smaller
// than those answers: alone on an idle server each is served whole, byte for
// byte the answer built whole, however large the store.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/run_to_completion.h"
#include "http/http_server.h"
#include "morva/model/json.h"
#include "raw_client.h"
#include "routes/routes.h"
#include "session/session_rows.h"
#include "temp_home.h"
#include "views/analytics.h"
#include "views/sessions.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The answers' budgets, in all and per connection: each answer below is
// several times larger, and so is the list's listing of the store.
constexpr std::size_t kBudget = 64 * 1024;
constexpr int kSessions = 2'000;

class StoreAnswersOnTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kSessions; ++i) {
      // 1,000-byte ids: the analytics lists are as large as the store's ids.
      std::string id = std::string(990, 'i') + std::to_string(10'000 + i);
      Session session = Session::create(id, "task", "claude-code", "solo");
      session.created_at = Timestamp{1767225600 + i % 50, 0};
      session.status = static_cast<SessionStatus>(i % 6);
      if (i % 2) {
        HealthScore score;
        score.overall = 0.5;
        session.health_score = score;
      }
      store_.put(std::move(session));
    }
    auto bound = bind_loopback(io_.get_executor(), 0);
    ASSERT_TRUE(bound.listener) << bound.error.message();
    port_ = bound.listener->local_endpoint().port();
    auto service = std::make_shared<const HttpService>(create_router(store_), OriginPolicy::for_port(port_));
    ServeOptions options;
    options.answer_budget = kBudget;
    options.connection_answer_budget = kBudget;
    server_ = std::make_unique<HttpServer>(std::move(*bound.listener), std::move(service), options);
    done_ = asio::co_spawn(io_, server_->run(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    server_->stop();
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::string built(const std::string& path) {
    if (path == "/api/v1/sessions") {
      SessionListSnapshot snapshot;
      for (const SessionHandle& handle : store_.list()) snapshot.add(handle->id(), *handle->read_blocking());
      return snapshot.text();
    }
    const AnalyticsRows rows = run_to_completion(read_rows<AnalyticsRow>(store_));
    if (path == "/api/v1/analytics/tokens") return to_json_compact(analytics_tokens_json(rows));
    if (path == "/api/v1/analytics/costs") return to_json_compact(analytics_costs_json(rows));
    return to_json_compact(analytics_health_json(rows));
  }

  testing::TempHome home_;
  SessionStore store_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  std::future<void> done_;
  std::uint16_t port_ = 0;
};

TEST_F(StoreAnswersOnTheWire, EachIsServedWholeOnAnIdleServerHoweverLargerThanTheBudgets) {
  testing::RawClient client(port_, 10s);
  ASSERT_TRUE(client.connected());
  // Twice each, on one connection: the second reader shares the listing the
  // first left with the store.
  for (int round = 0; round < 2; ++round) {
    for (const std::string path :
         {"/api/v1/sessions", "/api/v1/analytics/tokens", "/api/v1/analytics/costs", "/api/v1/analytics/health"}) {
      ASSERT_TRUE(client.Send(client.Request("GET", path))) << path;
      auto answer = client.Read();
      ASSERT_TRUE(answer) << path;
      EXPECT_EQ(answer->result_int(), 200) << path << ": " << answer->body().substr(0, 200);
      EXPECT_GT(answer->body().size(), 4 * kBudget) << path;
      EXPECT_EQ(answer->body(), built(path)) << path;
    }
  }
}

}  // namespace
}  // namespace morva::server
