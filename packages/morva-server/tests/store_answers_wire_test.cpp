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

// A client that asks for a list and reads nothing holds its listing; once the
// store changes, a fresh client needs a new one, and the budget has no room
// for it beside the other. The client that takes nothing gives way: its
// answer is cut (no last chunk), and the fresh client is served whole, at
// once or once the other has been behind for the taking grace, never only
// when the other's write time limit ends it.
TEST_F(StoreAnswersOnTheWire, AReaderThatReadsNothingGivesWayToAFreshOne) {
  // Answers of some 20 MB: far more than the kernel's buffers take from a
  // client that reads nothing, so its answer and listing stay with the server.
  for (int i = kSessions; i < 8 * kSessions; ++i) {
    store_.put(Session::create(std::string(990, 'i') + std::to_string(10'000 + i), "task", "claude-code", "solo"));
  }
  int added = 0;
  for (const std::string path : {"/api/v1/sessions", "/api/v1/analytics/tokens"}) {
    testing::RawClient idle(port_, 30s);
    ASSERT_TRUE(idle.connected());
    idle.ShrinkReceiveBuffer();
    ASSERT_TRUE(idle.Send(idle.Request("GET", path))) << path;
    const std::optional<std::string> head = idle.ReceiveThrough("\r\n\r\n");
    ASSERT_TRUE(head && head->starts_with("HTTP/1.1 200")) << path;
    store_.put(Session::create("added-" + std::to_string(added++), "task", "claude-code", "solo"));

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<testing::Response> answer;
    for (;;) {
      testing::RawClient fresh(port_, 10s);
      ASSERT_TRUE(fresh.Send(fresh.Request("GET", path))) << path;
      answer = fresh.Read();
      ASSERT_TRUE(answer) << path;
      if (answer->result_int() != 503 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(50ms);  // asked again until the other has fallen behind
    }
    ASSERT_EQ(answer->result_int(), 200) << path << ": " << answer->body().substr(0, 200);
    EXPECT_TRUE(answer->body() == built(path)) << path << ": not the answer built whole";
    // Closed without its last chunk, or reset with what it had not taken.
    const std::optional<std::string> rest = idle.ReceiveUntilClose();
    EXPECT_FALSE(rest && rest->ends_with("\r\n0\r\n\r\n")) << path << ": the reader that took nothing was not cut";
  }
}

}  // namespace
}  // namespace morva::server
