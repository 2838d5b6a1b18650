// The connection time limits on real sockets, with limits short enough to
// watch: silence, half a header, a slow body, an idle keep-alive connection
// and an unread answer all lose their socket; event streams and WebSockets
// outlive every limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "morva/server/app_state.h"
#include "morva/server/http_server.h"
#include "raw_client.h"
#include "stream_test_support.h"
#include "temp_home.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using testing::RawClient;

constexpr auto kLimit = 300ms;
// Well past every limit (and the 1 s linger after a refusal) without making
// the suite slow.
constexpr auto kOutlive = 3 * kLimit + 1s;

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions_.create("s");
    Router router = create_router(sessions_.store);
    router.get("/big", [] {
      HttpResponse response;
      response.body.assign(64 * 1024 * 1024, 'x');
      return response;
    });
    auto bound = bind_loopback(io_.get_executor(), 0);
    ASSERT_TRUE(bound.listener) << bound.error.message();
    port_ = bound.listener->local_endpoint().port();
    auto service = std::make_shared<const HttpService>(std::move(router), OriginPolicy::for_port(port_));
    ServeOptions options;
    options.header_timeout = kLimit;
    options.body_timeout = kLimit;
    options.write_timeout = kLimit;
    server_ = std::make_unique<HttpServer>(std::move(*bound.listener), std::move(service), options);
    done_ = asio::co_spawn(io_, server_->run(), asio::use_future);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    server_->stop();
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  bool ConnectionsReach(std::size_t count, std::chrono::milliseconds within) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (server_->connection_count() == count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  testing::TempHome home_;
  testing::StoreWithSessions sessions_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  std::future<void> done_;
  std::uint16_t port_ = 0;
};

TEST_F(ConnectionLimitsTest, SlowOrSilentClientsLoseTheirSocket) {
  struct Case {
    std::string name;
    std::string sent;  // "{host}" stands for the server's authority
    bool answered_first;  // one full request is answered before the silence
    int status;           // 0: closed without a word
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", false, 0},
      {"an idle keep-alive connection", "GET /api/v1/health HTTP/1.1\r\nHost: {host}\r\n\r\n", true, 0},
      {"half a header", "GET /api/v1/health HTTP/1.1\r\nHo", false, 408},
      {"a request line without its end", "GET /api/v1/hea", false, 408},
      {"a slow body", "POST /api/v1/health HTTP/1.1\r\nHost: {host}\r\nContent-Length: 10\r\n\r\nabc", false, 408},
  };
  for (const Case& c : cases) {
    RawClient client(port_, 5000ms);
    ASSERT_TRUE(client.connected()) << c.name;
    std::string sent = c.sent;
    if (auto at = sent.find("{host}"); at != std::string::npos) sent.replace(at, 6, client.host());
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(sent)) << c.name;
    if (c.answered_first) {
      auto answer = client.Read();
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->result_int(), 200) << c.name;
    }
    if (c.status != 0) {
      auto refusal = client.Read();
      ASSERT_TRUE(refusal) << c.name;
      EXPECT_EQ(refusal->result_int(), c.status) << c.name;
      EXPECT_EQ(refusal->body(), R"({"error":"request timeout"})") << c.name;
    }
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - begun, kLimit - 50ms) << c.name;
  }
  EXPECT_TRUE(ConnectionsReach(0, 5000ms));
}

TEST_F(ConnectionLimitsTest, AnAnswerTheClientDoesNotReadLosesTheConnection) {
  RawClient client(port_, 5000ms);
  client.ShrinkReceiveBuffer();
  ASSERT_TRUE(client.Send(client.Request("GET", "/big")));
  ASSERT_TRUE(ConnectionsReach(1, 5000ms));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(ConnectionsReach(0, 5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kLimit - 100ms);
}

TEST_F(ConnectionLimitsTest, EventStreamsAndWebSocketsOutliveEveryLimit) {
  RawClient sse(port_, 5000ms);
  ASSERT_TRUE(sse.Send(sse.Request("GET", "/api/v1/sessions/s/stream")));
  auto head = sse.ReceiveThrough("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("text/event-stream"), std::string::npos);

  asio::io_context client_io;
  websocket::stream<asio::ip::tcp::socket> ws(client_io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), port_});
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
  ws.write(asio::buffer(std::string(R"({"action":"subscribe","session_id":"s"})")));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), R"({"event":"subscribed","session_id":"s"})");

  // Nothing happens for longer than any limit; then an event reaches both.
  std::this_thread::sleep_for(kOutlive);
  EXPECT_EQ(server_->connection_count(), 2u);
  sessions_.publish("s", 1, 1);
  auto frame = sse.ReceiveThrough("\n\n");
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find("data: " + testing::numbered(1).to_text()), std::string::npos);
  buffer.clear();
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), testing::numbered(1).to_text());
}

TEST_F(ConnectionLimitsTest, TheStopEndsEventStreamsCleanlyAndClosesWebSocketsGoingAway) {
  RawClient sse(port_, 5000ms);
  ASSERT_TRUE(sse.Send(sse.Request("GET", "/api/v1/sessions/s/stream")));
  ASSERT_TRUE(sse.ReceiveThrough("\r\n\r\n"));

  asio::io_context client_io;
  websocket::stream<asio::ip::tcp::socket> ws(client_io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), port_});
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
  ws.write(asio::buffer(std::string(R"({"action":"subscribe","session_id":"s"})")));
  boost::beast::flat_buffer buffer;
  ws.read(buffer);

  const auto begun = std::chrono::steady_clock::now();
  server_->stop();
  // The event stream's last chunk, then the end of the connection.
  EXPECT_EQ(sse.ReceiveThrough("0\r\n\r\n"), "0\r\n\r\n");
  EXPECT_TRUE(sse.ClosedByServer());
  boost::system::error_code error;
  ws.read(buffer, error);
  EXPECT_EQ(error, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::going_away);
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
  // Well inside the drain time: nothing had to be cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
}

}  // namespace
}  // namespace morva::server
