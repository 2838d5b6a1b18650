// The HTTP server over real loopback sockets: keep-alive, pipelining, slow
// clients, refusals on the wire, graceful and bounded stops, binding, and
// running out of file descriptors.
#include "morva/server/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>

#include "lib/descriptor_limit.h"
#include "morva/server/app_state.h"
#include "raw_client.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::body_json;
using testing::RawClient;
using Response = testing::Response;

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No test may touch a real home folder, even one that never reads it.
    home_ = std::filesystem::temp_directory_path() /
            ("morva-http-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }

  void TearDown() override {
    if (server_) {
      server_->stop();
      if (done_.valid()) {
        EXPECT_EQ(done_.wait_for(10s), std::future_status::ready) << "server did not stop";
      }
    }
    io_.stop();
    for (auto& thread : threads_) thread.join();
    std::filesystem::remove_all(home_);
  }

  // The real route table plus a few routes that show timing behaviour.
  Router TestRouter() {
    Router router = create_router(SessionStore());
    router.get("/echo/{id}", [](PathText id) { return Json{{"id", id.text}}; });
    router.get("/slow", [this] {
      ++started_;
      std::this_thread::sleep_for(400ms);
      return Json{{"slow", true}};
    });
    router.post("/upload", [](JsonBody body) { return Json{{"size", to_json_compact(body.value).size()}}; });
    router.get("/hang", [this]() -> asio::awaitable<Json> {
      ++started_;
      asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
      co_await timer.async_wait(asio::use_awaitable);
      co_return Json("late");
    });
    return router;
  }

  void Start(ServeOptions options = {}) {
    auto bound = bind_loopback(io_.get_executor(), 0);
    ASSERT_TRUE(bound.listener) << bound.error.message();
    port_ = bound.listener->local_endpoint().port();
    auto service = std::make_shared<const HttpService>(TestRouter(), OriginPolicy::for_port(port_));
    server_ = std::make_unique<HttpServer>(std::move(*bound.listener), std::move(service), options);
    done_ = asio::co_spawn(io_, server_->run(), asio::use_future);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Waits until `count` slow or hanging answers have begun.
  bool AnswersBegun(int count) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (started_ >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  bool StoppedWithin(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }

  static inline int counter_ = 0;
  std::filesystem::path home_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  std::future<void> done_;
  std::uint16_t port_ = 0;
  std::atomic<int> started_{0};
};

TEST_F(HttpServerTest, ManyConcurrentKeepAliveClients) {
  Start();
  constexpr int kClients = 64;
  constexpr int kRequestsEach = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawClient client(port_);
      if (!client.connected()) return;
      for (int i = 0; i < kRequestsEach; ++i) {
        std::string id = std::to_string(c) + "-" + std::to_string(i);
        if (!client.Send(client.Request("GET", "/echo/" + id))) return;
        auto response = client.Read();
        if (!response || response->result_int() != 200 || body_json(response)["id"] != id) return;
        if (!response->keep_alive()) return;
        ++good;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), kClients * kRequestsEach);

  RawClient health(port_);
  ASSERT_TRUE(health.Send(health.Request("GET", "/api/v1/health")));
  auto response = health.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(body_json(response)["status"], "ok");
  EXPECT_EQ(response->at(http::field::content_type), "application/json");
}

TEST_F(HttpServerTest, SlowClientsAndSlowAnswersDoNotHoldOthersUp) {
  Start();
  RawClient stalled(port_);
  ASSERT_TRUE(stalled.Send("GET /echo/stalled HTTP/1.1\r\nHost: " + stalled.host() + "\r\n"));
  RawClient slow(port_);
  ASSERT_TRUE(slow.Send(slow.Request("GET", "/slow")));

  RawClient other(port_);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(other.Send(other.Request("GET", "/echo/" + std::to_string(i))));
    auto response = other.Read();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(body_json(response)["id"], std::to_string(i));
  }
  // The slow answer was still in progress meanwhile, and arrives whole.
  auto slow_answer = slow.Read();
  ASSERT_TRUE(slow_answer);
  EXPECT_EQ(slow_answer->body(), R"({"slow":true})");
  // The stalled client finishes its request and is answered.
  ASSERT_TRUE(stalled.Send("\r\n"));
  EXPECT_EQ(body_json(stalled.Read())["id"], "stalled");
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  RawClient client(port_);
  std::string batch = client.Request("GET", "/slow") + client.Request("HEAD", "/echo/head") +
                      client.Request("POST", "/upload", "Content-Type: application/json\r\n", "[1,2]") +
                      client.Request("GET", "/echo/last");
  ASSERT_TRUE(client.Send(batch));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), R"({"slow":true})");
  auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_EQ(head->at(http::field::content_length), std::to_string(std::string(R"({"id":"head"})").size()));
  auto upload = client.Read();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->body(), R"({"size":5})");
  auto last = client.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(body_json(last)["id"], "last");
}

struct WireCase {
  const char* name;
  std::string request;  // "{host}" is replaced by the server's own authority
  int status;
  bool closes;
};

TEST_F(HttpServerTest, RefusalsOnTheWire) {
  Start();
  // A JSON text of exactly the limit: one long string.
  std::string at_limit(kJsonBodyLimit, 'a');
  at_limit.front() = at_limit.back() = '"';
  std::string over_limit = at_limit;
  over_limit.push_back(' ');
  auto post = [](const std::string& body, const std::string& extra = "") {
    return "POST /upload HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Metadata that a chunked body carries outside its chunks: the parser needs
  // each piece whole, so without a bound the connection would buffer it all.
  const std::string chunked_head =
      "POST /upload HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string long_trailer;
  while (long_trailer.size() < 512 * 1024) long_trailer += "X-Trailer: " + std::string(100, 't') + "\r\n";
  const std::vector<WireCase> cases = {
      {"body of exactly the JSON limit", post(at_limit), 200, false},
      {"chunk extension without end", chunked_head + "2;x=" + std::string(512 * 1024, 'e') + "\r\n[]\r\n0\r\n\r\n",
       431, true},
      {"trailer section without end", chunked_head + "2\r\n[]\r\n0\r\n" + long_trailer + "\r\n", 431, true},
      {"one byte over the JSON limit", post(over_limit), 413, false},
      {"100-continue is answered, then the body read", post("[true]", "Expect: 100-continue\r\n"), 200, false},
      {"beyond what any route reads", "POST /upload HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 100000000\r\n\r\n[",
       413, true},
      {"chunked body", "POST /upload HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\n\r\n",
       200, false},
      {"garbage request line", "HELLO\r\n\r\n", 400, true},
      {"bad header", "GET / HTTP/1.1\r\nHost {host}\r\n\r\n", 400, true},
      {"huge header", "GET / HTTP/1.1\r\nHost: {host}\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431,
       true},
      {"foreign Host", "GET /api/v1/health HTTP/1.1\r\nHost: evil.example:80\r\n\r\n", 403, false},
      {"HTTP/1.0 closes after the answer", "GET /api/v1/health HTTP/1.0\r\nHost: {host}\r\n\r\n", 200, true},
      {"Connection: close is honoured", "GET /api/v1/health HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n",
       200, true},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    std::string request = c.request;
    if (auto at = request.find("{host}"); at != std::string::npos) request.replace(at, 6, client.host());
    client.Send(request);
    auto response = client.Read();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->result_int(), c.status) << c.name << ": " << response->body();
    if (c.closes) {
      EXPECT_FALSE(response->keep_alive()) << c.name;
      EXPECT_TRUE(client.ClosedByServer()) << c.name;
    } else {
      // The connection stays usable.
      ASSERT_TRUE(client.Send(client.Request("GET", "/echo/again"))) << c.name;
      EXPECT_EQ(body_json(client.Read())["id"], "again") << c.name;
    }
  }
}

TEST_F(HttpServerTest, GracefulStopFinishesAnswersAndClosesIdleConnections) {
  Start();
  RawClient idle(port_);
  ASSERT_TRUE(idle.Send(idle.Request("GET", "/echo/1")));
  ASSERT_TRUE(idle.Read());
  RawClient busy(port_);
  ASSERT_TRUE(busy.Send(busy.Request("GET", "/slow")));
  ASSERT_TRUE(AnswersBegun(1));

  server_->stop();
  EXPECT_TRUE(idle.ClosedByServer());
  auto answer = busy.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), R"({"slow":true})");
  EXPECT_FALSE(answer->keep_alive());
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_TRUE(StoppedWithin(5000ms));
  EXPECT_EQ(server_->connection_count(), 0u);
  RawClient late(port_);
  EXPECT_FALSE(late.connected());
}

TEST_F(HttpServerTest, StopIsBoundedWhenAnAnswerNeverFinishes) {
  Start(ServeOptions{200ms});
  RawClient hanging(port_);
  ASSERT_TRUE(hanging.Send(hanging.Request("GET", "/hang")));
  ASSERT_TRUE(AnswersBegun(1));
  auto begun = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_TRUE(StoppedWithin(5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_TRUE(hanging.ClosedByServer());
}

TEST_F(HttpServerTest, ServeHttpStopsWhenTheSignalCompletes) {
  auto bound = bind_loopback(io_.get_executor(), 0);
  ASSERT_TRUE(bound.listener);
  port_ = bound.listener->local_endpoint().port();
  auto trigger = std::make_shared<asio::steady_timer>(io_, std::chrono::steady_clock::time_point::max());
  auto signal = [](std::shared_ptr<asio::steady_timer> timer) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  done_ = asio::co_spawn(io_, serve_http(std::move(*bound.listener), TestRouter(), signal(trigger)),
                         asio::use_future);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

  RawClient client(port_);
  ASSERT_TRUE(client.Send(client.Request("GET", "/api/v1/status")));
  EXPECT_EQ(body_json(client.Read())["version"], "0.3.0");
  // The policy is built for the listener's own port.
  RawClient other_host(port_);
  ASSERT_TRUE(other_host.Send("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"));
  auto refused = other_host.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 403);

  EXPECT_FALSE(StoppedWithin(100ms));
  asio::post(io_, [trigger] { trigger->cancel(); });
  EXPECT_TRUE(StoppedWithin(5000ms));
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(HttpServerTest, BindTellsAPortInUseFromOtherErrors) {
  auto first = bind_loopback(io_.get_executor(), 0);
  ASSERT_TRUE(first.listener) << first.error.message();
  std::uint16_t port = first.listener->local_endpoint().port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(first.listener->local_endpoint().address().to_string(), "127.0.0.1");

  auto second = bind_loopback(io_.get_executor(), port);
  EXPECT_FALSE(second.listener);
  EXPECT_TRUE(second.address_in_use()) << second.error.message();

  if (::geteuid() != 0) {
    auto privileged = bind_loopback(io_.get_executor(), 1);
    EXPECT_FALSE(privileged.listener);
    EXPECT_FALSE(privileged.address_in_use()) << privileged.error.message();
  }
}

TEST_F(HttpServerTest, PortIsFreeAgainRightAfterAStop) {
  Start();
  {
    // The server closes this connection, which leaves the server's side of
    // it in TIME_WAIT.
    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /api/v1/health HTTP/1.1\r\nHost: " + client.host() + "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(client.Read());
    EXPECT_TRUE(client.ClosedByServer());
  }
  server_->stop();
  ASSERT_TRUE(StoppedWithin(5000ms));
  auto again = bind_loopback(io_.get_executor(), port_);
  EXPECT_TRUE(again.listener) << again.error.message();
}

TEST_F(HttpServerTest, ServingGoesOnAfterRunningOutOfDescriptors) {
  Start();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;

  // Leave room for a handful of descriptors only, then connect until the
  // table is full: the server's accepts fail with EMFILE meanwhile.
  rlimit tight = saved;
  tight.rlim_cur = open_now + 6;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 32; ++i) {
    auto client = std::make_unique<RawClient>(port_, 300ms);
    if (!client->connected()) break;
    crowd.push_back(std::move(client));
  }
  std::this_thread::sleep_for(300ms);
  crowd.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  RawClient after(port_);
  ASSERT_TRUE(after.connected());
  ASSERT_TRUE(after.Send(after.Request("GET", "/echo/after")));
  EXPECT_EQ(body_json(after.Read())["id"], "after");
}

TEST_F(HttpServerTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 64) GTEST_SKIP() << "no finite hard limit above 64";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto reported = raise_descriptor_limit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  EXPECT_EQ(reported, std::optional<std::uint64_t>(saved.rlim_max));
}

}  // namespace
}  // namespace morva::server
