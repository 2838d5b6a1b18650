// Answers over the whole store on the wire, with answer budgets far smaller
// than those answers: alone on an idle server each is served whole, byte for
// byte the answer built whole, however large the store.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/run_to_completion.h"
#include "base/take_progress.h"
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
// several times larger.
constexpr std::size_t kBudget = 64 * 1024;
constexpr int kSessions = 2'000;

// A client of one answer, on a connection of its own with a small receive
// buffer, that takes it at `rate` bytes a second on a thread of its own, or
// nothing past its head when `rate` is 0, until it is destroyed.
class Taker {
 public:
  Taker(std::uint16_t port, const std::string& path, std::size_t rate)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)), rate_(rate) {
    constexpr int kReceiveBuffer = 4096;
    if (testing::connect_loopback(fd_, port, 10s, kReceiveBuffer)) {
      testing::send_all(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    }
    thread_ = std::thread([this] { take(); });
  }
  Taker(const Taker&) = delete;
  Taker& operator=(const Taker&) = delete;
  ~Taker() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);  // a receive under way returns
    thread_.join();
    ::close(fd_);
  }

  // The first line of its answer, once it came (empty when none did).
  std::string status() { return status_.get(); }
  // Whether the server ended the answer before the taker stopped: it closed
  // or reset the connection, seen whether or not the taker read up to there.
  bool cut() {
    tcp_info info{};
    socklen_t size = sizeof info;
    const bool open = ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_ESTABLISHED;
    std::lock_guard lock(mutex_);
    return cut_ || !open;
  }

 private:
  void take() {
    std::string head;
    char piece[kPiece];
    while (head.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n <= 0) break;
      head.append(piece, static_cast<std::size_t>(n));
    }
    status_promise_.set_value(head.substr(0, head.find("\r\n")));
    std::unique_lock lock(mutex_);
    for (;;) {
      if (rate_ == 0) {
        wake_.wait(lock, [this] { return stopped_; });
        return;
      }
      // A piece's worth of time, at the rate.
      if (wake_.wait_for(lock, std::chrono::microseconds(kPiece * 1'000'000 / rate_), [this] { return stopped_; })) {
        return;
      }
      lock.unlock();
      const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      const bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      lock.lock();
      if (stopped_) return;
      if (ended) {
        cut_ = true;
        return;
      }
    }
  }

  static constexpr std::size_t kPiece = 4096;
  const int fd_;
  const std::size_t rate_;
  std::promise<std::string> status_promise_;
  std::future<std::string> status_ = status_promise_.get_future();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // under mutex_
  bool cut_ = false;      // under mutex_
  std::thread thread_;
};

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
  // Twice each, on one connection.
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

// Clients that take their answers over the whole store slowly, and clients
// that take nothing, each asking after the store changed: each holds a
// cursor and a frame, not a copy of the store, so a fresh list and the
// analytics lists beside them are answered at once and whole, though the
// budgets are far smaller than any of these answers, and none of the others
// is cut for the room.
TEST_F(StoreAnswersOnTheWire, TakersOfAChangingStoreDenyNoFreshReader) {
  struct Case {
    std::string name;
    std::size_t rate;  // bytes a second each taker takes; 0: nothing past the head
  };
  // Twice the least rate at which a client counts as taking.
  const Case cases[] = {{"five slow takers", 2 * kMinTakeRate}, {"five that take nothing", 0}};
  // Answers of some 20 MB: far more than the kernel's buffers take from a
  // client that takes slowly or not at all, so each taker's answer stays
  // under way on the server.
  for (int i = kSessions; i < 8 * kSessions; ++i) {
    store_.put(Session::create(std::string(990, 'i') + std::to_string(10'000 + i), "task", "claude-code", "solo"));
  }
  int added = 0;
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Taker>> takers;
    for (int i = 0; i < 5; ++i) {
      const std::string path = i % 2 ? "/api/v1/analytics/tokens" : "/api/v1/sessions";
      takers.push_back(std::make_unique<Taker>(port_, path, c.rate));
      EXPECT_TRUE(takers.back()->status().starts_with("HTTP/1.1 200")) << c.name << ", taker " << i << " of " << path;
      // The next taker cannot read what this one reads.
      store_.put(Session::create("added-" + std::to_string(added++), "task", "claude-code", "solo"));
    }
    for (const std::string path : {"/api/v1/sessions", "/api/v1/analytics/tokens", "/api/v1/analytics/health"}) {
      testing::RawClient fresh(port_, 10s);
      ASSERT_TRUE(fresh.Send(fresh.Request("GET", path))) << c.name << ", " << path;
      const std::optional<testing::Response> answer = fresh.Read();
      ASSERT_TRUE(answer) << c.name << ", " << path;
      EXPECT_EQ(answer->result_int(), 200) << c.name << ", " << path << ": " << answer->body().substr(0, 200);
      EXPECT_TRUE(answer->body() == built(path)) << c.name << ", " << path << ": not the answer built whole";
    }
    for (std::size_t i = 0; i < takers.size(); ++i) EXPECT_FALSE(takers[i]->cut()) << c.name << ", taker " << i;
  }
}

}  // namespace
}  // namespace morva::server
