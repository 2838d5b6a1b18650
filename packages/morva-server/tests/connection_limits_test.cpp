// The connection limits on real sockets, with limits short enough to watch:
// silence, half a header, a slow body, an idle keep-alive connection and an
// unread answer all lose their socket; so do a WebSocket that does not
// subscribe in time, one whose message does not end, one whose message is too
// big, and an HTTP/2 connection kept busy with PINGs alone or with a request
// that never ends. Event streams and subscribed WebSockets outlive every
// limit. At the connection cap the connection idle longest, else the request
// arriving longest, else the oldest stream, makes room for a new request; an
// HTTP/2 connection whose answer is still being written is not idle, one whose
// answers wait on a window its client keeps closed is as good as idle. Request
// bodies together stay within the body budget, and each is served; holders
// that do not use their room (stopped, trickling, with bytes unread, many
// HTTP/2 streams) give it up to fresh posts, and a body waiting for room
// meets no time limit meanwhile. Many HTTP/2 bodies side by side on one
// connection are each served. Progress decides who gives way: past the live
// account a reader that keeps taking finishes while readers that take
// nothing are ended, and the write limit ends a client that has been behind
// that long, never one that takes slowly but steadily, on both protocols.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/channels/live_account.h"
#include "routes/app_state.h"
#include "routes/routes.h"
#include "http/answer_body.h"
#include "http/http2_connection.h"
#include "http/http_server.h"
#include "h2_peer.h"
#include "raw_client.h"
#include "stream_test_support.h"
#include "temp_home.h"
#include "ws_client_frames.h"
#include "ws/handler.h"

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

// A client on a plain socket that sends bytes exactly as the test builds
// them (half a frame, a message that never ends, a header that announces too
// much) and reads whatever comes, with a short receive time-out so a test can
// keep sending while it waits.
class Peer {
 public:
  // A small `receive_buffer` keeps what the server sends in its own buffers.
  explicit Peer(std::uint16_t port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)),
        connected_(testing::connect_loopback(fd_, port, std::chrono::milliseconds(20), receive_buffer)) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;

  bool connected() const { return connected_; }
  bool ended() const { return ended_; }
  std::string& received() { return received_; }

  bool Send(std::string_view bytes) { return testing::send_all(fd_, bytes); }
  // What the socket takes of `bytes` without waiting.
  std::size_t SendSome(std::string_view bytes) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Whether the server closed or reset the connection, seen without reading
  // what waits to be received (a reader that reads nothing must not).
  bool Gone() const {
    pollfd watched{fd_, POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Bytes that have come and wait to be received.
  std::size_t Unread() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
  }
  // What has come, without waiting.
  void ReceiveNow() {
    char chunk[16 * 1024];
    for (ssize_t n; !ended_ && (n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) != 0;) {
      if (n < 0) {
        if (errno == ECONNRESET) ended_ = true;
        return;
      }
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    ended_ = true;
  }

  // One read of what has come within the receive time-out.
  void Receive() {
    if (ended_) return;
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      received_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      ended_ = true;
    }
  }

  // Receives until `done` holds or the connection ends, calling `meanwhile`
  // every 20 ms (no faster: a flood of control frames is refused on its
  // own); false when neither happened within `limit`.
  bool Until(const std::function<bool()>& done, const std::function<void()>& meanwhile = [] {},
             std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto next_turn = std::chrono::steady_clock::now();
    for (auto until = next_turn + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      if (ended_) return true;
      if (std::chrono::steady_clock::now() >= next_turn) {
        meanwhile();
        next_turn = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      }
      Receive();
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string received_;
};

// The WebSocket side of a Peer: the upgrade, masked client frames (with a
// zero key, which leaves the payload as it is) and the server's frames.
class WsPeer : public Peer {
 public:
  struct Frame {
    int opcode;
    std::string payload;
  };

  explicit WsPeer(std::uint16_t port, int receive_buffer = 0) : Peer(port, receive_buffer) {
    Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    Until([this] { return received().find("\r\n\r\n") != std::string::npos; });
    const auto end = received().find("\r\n\r\n");
    upgraded_ = end != std::string::npos && received().starts_with("HTTP/1.1 101");
    if (end != std::string::npos) received().erase(0, end + 4);
  }

  bool upgraded() const { return upgraded_; }

  static std::string ClientFrame(int opcode, bool fin, std::string_view payload) {
    return testing::ws_client_frame(opcode, fin, payload);
  }
  bool SendText(std::string_view text) { return Send(ClientFrame(0x1, true, text)); }

  // The next whole frame received, taken off what has come.
  std::optional<Frame> Take() {
    const std::string& in = received();
    if (in.size() < 2) return std::nullopt;
    std::size_t at = 2;
    std::uint64_t size = static_cast<unsigned char>(in[1]) & 0x7F;
    const int extra = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (in.size() < at + extra) return std::nullopt;
    if (extra > 0) size = 0;
    for (int i = 0; i < extra; ++i) size = size << 8 | static_cast<unsigned char>(in[at++]);
    if (in.size() < at + size) return std::nullopt;
    Frame frame{static_cast<unsigned char>(in[0]) & 0x0F, in.substr(at, size)};
    received().erase(0, at + size);
    return frame;
  }

  // Frames until a close frame or the end; the close code, 0 for a close
  // without one, nullopt when the connection ended without a close frame or
  // nothing ended it within 5 s.
  std::optional<int> CloseCode(const std::function<void()>& meanwhile = [] {}) {
    std::optional<int> code;
    Until(
        [&] {
          while (auto frame = Take()) {
            if (frame->opcode != 0x8) continue;
            code = frame->payload.size() >= 2 ? (static_cast<unsigned char>(frame->payload[0]) << 8 |
                                                 static_cast<unsigned char>(frame->payload[1]))
                                              : 0;
            return true;
          }
          return false;
        },
        meanwhile);
    return code;
  }

  // The next text frame, within 5 s.
  std::optional<std::string> NextText() {
    std::optional<std::string> text;
    Until([&] {
      while (auto frame = Take()) {
        if (frame->opcode == 0x1) {
          text = frame->payload;
          return true;
        }
      }
      return false;
    });
    return text;
  }

 private:
  bool upgraded_ = false;
};

// A growing answer written as its client takes it (as the audit trail is):
// this many frames of kAnswerFrameBytes, more than a loopback socket's send
// buffer grows to (4 MiB by default).
constexpr std::size_t kWrittenFrames = 128;
constexpr std::size_t kWrittenBytes = kWrittenFrames * kAnswerFrameBytes;
// A growing answer of large rows (as an audit trail of 1.9 MB events is):
// a reader's writer waits on each frame for a while, however fast it reads.
constexpr std::size_t kLargeFrameBytes = 1024 * 1024;
constexpr std::size_t kLargeFrames = 16;
constexpr std::size_t kLargeBytes = kLargeFrames * kLargeFrameBytes;

// An answer of its own end that sends two frames and then cannot go on (what
// it was to send was taken back from it).
constexpr std::string_view kCutFrame = "part of an answer|";
class CutBody final : public StreamBody {
 public:
  BodyPoll poll(Clock::time_point) override {
    if (sent_ == 2) return BodyPoll::abort();
    ++sent_;
    return BodyPoll::make_frame(StreamFrame{{}, std::make_shared<const std::string>(kCutFrame), {}});
  }
  void set_waker(std::shared_ptr<Waker>) override {}
  bool finite() const override { return true; }

 private:
  int sent_ = 0;
};

// A growing answer as /written's, whose frames count, while the transport
// holds them, in `frames_alive`: what the server has built and not let go.
struct AliveFrames {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> peak{0};
  void add(std::uint64_t n) {
    const std::uint64_t now = bytes += n;
    for (std::uint64_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
  }
};
AliveFrames frames_alive;

class CountedBody final : public StreamBody {
 public:
  explicit CountedBody(std::shared_ptr<StreamBody> inner) : inner_(std::move(inner)) {}
  BodyPoll poll(Clock::time_point now) override {
    BodyPoll next = inner_->poll(now);
    if (next.kind == BodyPoll::Kind::Frame && next.frame.shared) {
      auto counted = std::make_shared<Counted>(next.frame.shared);
      next.frame.shared = SharedText(counted, counted->text.get());
    }
    return next;
  }
  void set_waker(std::shared_ptr<Waker> waker) override { inner_->set_waker(std::move(waker)); }
  bool finite() const override { return inner_->finite(); }
  std::size_t built_bytes() const override { return inner_->built_bytes(); }
  std::shared_ptr<void> stalled(std::span<const SharedText> held, std::size_t copied,
                                std::function<void()> end) override {
    return inner_->stalled(held, copied, std::move(end));
  }

 private:
  struct Counted {
    explicit Counted(SharedText shared) : text(std::move(shared)) { frames_alive.add(text->size()); }
    ~Counted() { frames_alive.bytes -= text->size(); }
    SharedText text;
  };
  std::shared_ptr<StreamBody> inner_;
};

const std::string kSubscribe = R"({"action":"subscribe","session_id":"s"})";
const std::string kSubscribed = R"({"event":"subscribed","session_id":"s"})";

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  virtual ServeOptions Options() {
    ServeOptions options;
    options.header_timeout = kLimit;
    options.body_timeout = kLimit;
    options.write_timeout = kLimit;
    return options;
  }

  void SetUp() override {
    sessions_.create("s");
    Router router = create_router(sessions_.store);
    router.get("/big", [] {
      HttpResponse response;
      response.body.assign(64 * 1024 * 1024, 'x');
      return response;
    });
    // Larger than HTTP/2's first window, well within the answer budgets.
    router.get("/window", [] {
      HttpResponse response;
      response.body.assign(200 * 1024, 'x');
      return response;
    });
    router.get("/written", []() -> HttpResponse {
      auto frames = std::make_shared<std::size_t>(0);
      return streamed_json_response(make_written_body([frames](std::string& out) {
                                      out.assign(kAnswerFrameBytes, 'w');
                                      return ++*frames < kWrittenFrames;
                                    }),
                                    std::nullopt);
    });
    router.get("/written-large", []() -> HttpResponse {
      auto frames = std::make_shared<std::size_t>(0);
      return streamed_json_response(make_written_body([frames](std::string& out) {
                                      out.assign(kLargeFrameBytes, 'w');
                                      return ++*frames < kLargeFrames;
                                    }),
                                    std::nullopt);
    });
    router.get("/counted", []() -> HttpResponse {
      auto frames = std::make_shared<std::size_t>(0);
      return streamed_json_response(std::make_shared<CountedBody>(make_written_body([frames](std::string& out) {
                                      out.assign(kAnswerFrameBytes, 'w');
                                      return ++*frames < kWrittenFrames;
                                    })),
                                    std::nullopt);
    });
    router.get("/cut", []() -> HttpResponse { return streamed_json_response(std::make_shared<CutBody>(), std::nullopt); });
    router.get("/cut-sized", []() -> HttpResponse {
      return streamed_json_response(std::make_shared<CutBody>(), 3 * kCutFrame.size());
    });
    // Holds its body in its handler until the test lets it go.
    router.post("/hold", [this](JsonBody) -> asio::awaitable<Json> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!release_held_) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return Json::object();
    });
    auto bound = bind_loopback(io_.get_executor(), 0);
    ASSERT_TRUE(bound.listener) << bound.error.message();
    port_ = bound.listener->local_endpoint().port();
    auto service = std::make_shared<const HttpService>(std::move(router), OriginPolicy::for_port(port_));
    server_ = std::make_unique<HttpServer>(std::move(*bound.listener), std::move(service), Options());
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

  bool BodyBytesReach(std::size_t bytes, std::chrono::milliseconds within) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      // The heads of requests still running count beside their bodies.
      const std::size_t held = server_->body_bytes_held();
      if (bytes == 0 ? held == 0 : held >= bytes) return true;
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
  std::atomic<bool> release_held_{false};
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

TEST_F(ConnectionLimitsTest, EventStreamsAndSubscribedWebSocketsOutliveEveryLimit) {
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

TEST_F(ConnectionLimitsTest, AWebSocketThatDoesNotSubscribeInTimeIsClosedWith1008) {
  struct Case {
    std::string name;
    std::function<void(WsPeer&)> meanwhile;  // over and over while it waits
  };
  const std::vector<Case> cases = {
      {"silence", [](WsPeer&) {}},
      {"requests that are no subscription", [](WsPeer& peer) { peer.SendText(R"({"action":"pause"})"); }},
      {"text that is no JSON", [](WsPeer& peer) { peer.SendText("{nope"); }},
      {"pings", [](WsPeer& peer) { peer.Send(WsPeer::ClientFrame(0x9, true, "")); }},
  };
  for (const Case& c : cases) {
    WsPeer peer(port_);
    ASSERT_TRUE(peer.upgraded()) << c.name;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(peer.CloseCode([&] { c.meanwhile(peer); }), kClosePolicy) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - begun, kLimit - 50ms) << c.name;
  }
  EXPECT_TRUE(ConnectionsReach(0, 5000ms));
}

TEST_F(ConnectionLimitsTest, AWebSocketMessageThatDoesNotEndInTimeCutsTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;  // sent one piece every turn, pieces of `piece` bytes
    std::size_t piece;
  };
  std::string continuations = WsPeer::ClientFrame(0x1, false, "{");
  for (int i = 0; i < 500; ++i) continuations += WsPeer::ClientFrame(0x0, false, " ");
  const std::vector<Case> cases = {
      {"one frame a byte at a time", WsPeer::ClientFrame(0x1, true, std::string(1000, ' ')), 1},
      {"frames that never end the message", continuations, WsPeer::ClientFrame(0x0, false, " ").size()},
  };
  for (const Case& c : cases) {
    WsPeer peer(port_);
    ASSERT_TRUE(peer.upgraded()) << c.name;
    // Subscribed: the subscription limit no longer applies.
    ASSERT_TRUE(peer.SendText(kSubscribe));
    ASSERT_EQ(peer.NextText(), kSubscribed) << c.name;
    const auto begun = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    peer.Until([] { return false; },
               [&] {
                 if (sent < c.bytes.size()) peer.Send(std::string_view(c.bytes).substr(sent, c.piece));
                 sent += c.piece;
               });
    EXPECT_TRUE(peer.ended()) << c.name;
    EXPECT_LT(sent, c.bytes.size()) << c.name << ": the whole message went out first";
    EXPECT_GE(std::chrono::steady_clock::now() - begun, kLimit - 50ms) << c.name;
  }
  EXPECT_TRUE(ConnectionsReach(0, 5000ms));
}

TEST_F(ConnectionLimitsTest, AMessageBegunInTheWriteThatEndsAnotherMeetsTheLimitAllTheSame) {
  const std::string half = WsPeer::ClientFrame(0x1, true, std::string(100, ' ')).substr(0, 50);
  struct Case {
    std::string name;
    bool subscribe_first;  // in a write of its own, before
    std::string bytes;     // in one write, then nothing more
  };
  const std::vector<Case> cases = {
      {"with the subscription", false, WsPeer::ClientFrame(0x1, true, kSubscribe) + half},
      {"with a whole request once subscribed", true,
       WsPeer::ClientFrame(0x1, true, R"({"action":"pause"})") + half},
      {"with a ping once subscribed", true, WsPeer::ClientFrame(0x9, true, "") + half},
      {"with half a frame header", true, WsPeer::ClientFrame(0x9, true, "") + half.substr(0, 1)},
  };
  for (const Case& c : cases) {
    WsPeer peer(port_);
    ASSERT_TRUE(peer.upgraded()) << c.name;
    if (c.subscribe_first) {
      ASSERT_TRUE(peer.SendText(kSubscribe)) << c.name;
    }
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.Send(c.bytes)) << c.name;
    // Subscribed, so the subscription limit does not end it.
    ASSERT_EQ(peer.NextText(), kSubscribed) << c.name;
    peer.Until([] { return false; });
    EXPECT_TRUE(peer.ended()) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - begun, kLimit - 50ms) << c.name;
  }
  EXPECT_TRUE(ConnectionsReach(0, 5000ms));
}

TEST_F(ConnectionLimitsTest, AWebSocketMessageOverTheCapIsRefusedWith1009) {
  const std::string head = R"({"action":"subscribe","session_id":"s","pad":")";
  const std::string at_the_cap = head + std::string(kWsMessageLimit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_the_cap.size(), kWsMessageLimit);
  const std::string over_the_cap = head + std::string(kWsMessageLimit - head.size() - 1, 'x') + "\"}";
  std::string announced = WsPeer::ClientFrame(0x1, true, "").substr(0, 1);
  announced += std::string("\xFF") + std::string("\0\0\0\0\x01\0\0\0", 8) + std::string(4, '\0');  // 16 MiB
  const std::string half = std::string(kWsMessageLimit / 2 + 1, ' ');
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<int> close_code;  // nullopt: accepted (subscribed)
  };
  const std::vector<Case> cases = {
      {"a request of exactly the cap", WsPeer::ClientFrame(0x1, true, at_the_cap), std::nullopt},
      {"one byte over", WsPeer::ClientFrame(0x1, true, over_the_cap), 1009},
      {"over in two frames", WsPeer::ClientFrame(0x1, false, half) + WsPeer::ClientFrame(0x0, true, half), 1009},
      {"a header that announces 16 MiB, with nothing after it", announced, 1009},
  };
  for (const Case& c : cases) {
    WsPeer peer(port_);
    ASSERT_TRUE(peer.upgraded()) << c.name;
    ASSERT_TRUE(peer.Send(c.bytes)) << c.name;
    if (c.close_code) {
      EXPECT_EQ(peer.CloseCode(), c.close_code) << c.name;
    } else {
      EXPECT_EQ(peer.NextText(), kSubscribed) << c.name;
    }
  }
}

TEST_F(ConnectionLimitsTest, AWebSocketClientThatTakesNoMessageLosesTheConnection) {
  WsPeer peer(port_, 4096);
  ASSERT_TRUE(peer.upgraded());
  ASSERT_TRUE(peer.SendText(kSubscribe));
  ASSERT_EQ(peer.NextText(), kSubscribed);
  // Far more than the socket buffers on both sides hold; then the client
  // reads nothing.
  const AgentEvent big = events::OutputDelta{"agent", std::string(64 * 1024, 'x'), Timestamp::now()};
  // The server's write limit can start with the first event, before the
  // last one is published on a loaded machine.
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 256; ++i) sessions_.publish("s", big);
  EXPECT_TRUE(ConnectionsReach(0, 5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kLimit - 50ms);
}

// HTTP/2 frames by hand (h2_peer.h), and the frame types only these tests send.
using testing::h2_frame;
using testing::kH2Data;
using testing::kH2EndHeaders;
using testing::kH2EndStream;
using testing::kH2Headers;
using testing::kH2RstStream;
using testing::kH2Settings;
constexpr int kH2Ping = 0x6, kH2GoAway = 0x7;
constexpr int kH2WindowUpdate = 0x8;
const std::string kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The HEADERS of a JSON POST to `path` on `stream`, its body still to come:
// HPACK fields from the static table (POST, http) and literals without
// indexing under indexed names (:authority 1, :path 4, content-type 31,
// content-length 28, when `length` is given).
std::string h2_post_head(std::string_view authority, std::string_view path, std::uint32_t stream = 1,
                         std::optional<std::size_t> length = std::nullopt) {
  auto literal = [](std::string& out, std::string_view name_index, std::string_view value) {
    out += name_index;
    out.push_back(static_cast<char>(value.size()));  // short values only: 7 bits, no Huffman
    out += value;
  };
  std::string block = "\x83\x86";
  literal(block, "\x01", authority);
  literal(block, "\x04", path);
  literal(block, "\x0f\x10", "application/json");
  if (length) literal(block, "\x0f\x0d", std::to_string(*length));
  return h2_frame(kH2Headers, kH2EndHeaders, block, stream);
}

// The HEADERS of a GET of `path` on `stream`, the request whole: GET and
// http from the static table, :authority and :path as literals.
std::string h2_get_head(std::string_view authority, std::string_view path, std::uint32_t stream = 1) {
  std::string block = "\x82\x86";
  for (auto [index, value] : {std::pair<char, std::string_view>{'\x01', authority}, {'\x04', path}}) {
    block += index;
    block.push_back(static_cast<char>(value.size()));
    block += value;
  }
  return h2_frame(kH2Headers, kH2EndHeaders | kH2EndStream, block, stream);
}

// The frames in `bytes`, as far as they are whole.
struct H2Frame {
  int type;
  int flags;
  std::uint32_t stream;
  std::string payload;
};
std::vector<H2Frame> h2_frames(std::string_view bytes) {
  std::vector<H2Frame> frames;
  while (bytes.size() >= 9) {
    const std::size_t size = static_cast<unsigned char>(bytes[0]) << 16 | static_cast<unsigned char>(bytes[1]) << 8 |
                             static_cast<unsigned char>(bytes[2]);
    if (bytes.size() < 9 + size) break;
    std::uint32_t stream = 0;
    for (int i = 5; i < 9; ++i) stream = stream << 8 | static_cast<unsigned char>(bytes[i]);
    frames.push_back({static_cast<unsigned char>(bytes[3]), static_cast<unsigned char>(bytes[4]), stream & 0x7FFFFFFF,
                      std::string(bytes.substr(9, size))});
    bytes.remove_prefix(9 + size);
  }
  return frames;
}

bool h2_has_frame(std::string_view bytes, int type, std::uint32_t stream) {
  const auto frames = h2_frames(bytes);
  return std::any_of(frames.begin(), frames.end(),
                     [&](const H2Frame& frame) { return frame.type == type && frame.stream == stream; });
}

// The types of the frames in `bytes`, as far as they are whole.
std::vector<int> h2_frame_types(std::string_view bytes) {
  std::vector<int> types;
  while (bytes.size() >= 9) {
    const std::size_t size = static_cast<unsigned char>(bytes[0]) << 16 | static_cast<unsigned char>(bytes[1]) << 8 |
                             static_cast<unsigned char>(bytes[2]);
    if (bytes.size() < 9 + size) break;
    types.push_back(static_cast<unsigned char>(bytes[3]));
    bytes.remove_prefix(9 + size);
  }
  return types;
}

TEST_F(ConnectionLimitsTest, Http2ControlFramesDoNotKeepAnIdleConnectionOpen) {
  constexpr int kSettings = kH2Settings, kPing = kH2Ping, kGoAway = kH2GoAway;
  struct Case {
    std::string name;
    std::string frame;  // sent over and over
  };
  const std::vector<Case> cases = {
      {"PING", h2_frame(kPing, 0, "12345678")},
      {"SETTINGS", h2_frame(kSettings, 0, "")},
  };
  for (const Case& c : cases) {
    Peer peer(port_);
    ASSERT_TRUE(peer.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(kSettings, 0, ""))) << c.name;
    const auto begun = std::chrono::steady_clock::now();
    peer.Until([] { return false; }, [&] { peer.Send(c.frame); });
    EXPECT_TRUE(peer.ended()) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - begun, kLimit - 50ms) << c.name;
    const auto types = h2_frame_types(peer.received());
    EXPECT_NE(std::find(types.begin(), types.end(), kGoAway), types.end()) << c.name;
  }
}

// A cap of a few connections, the rest as above.
class ConnectionCapTest : public ConnectionLimitsTest {
 protected:
  static constexpr std::size_t kCap = 8;
  ServeOptions Options() override {
    ServeOptions options = ConnectionLimitsTest::Options();
    options.max_connections = kCap;
    return options;
  }

  std::optional<testing::Response> PostIngest() {
    RawClient client(port_, 5000ms);
    if (!client.Send(client.Request("POST", "/api/v1/ingest/event", "Content-Type: application/json\r\n", "[]"))) {
      return std::nullopt;
    }
    return client.Read();
  }
};

// The connections that filled the cap, oldest first: the oldest made room,
// the newest is still served.
void ExpectOldestClosedNewestServed(const std::vector<std::unique_ptr<Peer>>& fillers, std::string_view name) {
  EXPECT_TRUE(fillers.front()->Until([] { return false; })) << name;
  EXPECT_TRUE(fillers.front()->ended()) << name;
  fillers.back()->Receive();
  EXPECT_FALSE(fillers.back()->ended()) << name;
}

TEST_F(ConnectionCapTest, WithStreamsFillingTheCapAnIngestPostIsAnsweredAndTheOldestStreamMakesRoom) {
  // The oldest: an event stream; then subscribed WebSockets (one that has not
  // subscribed would meet the short subscription limit meanwhile).
  RawClient oldest(port_, 5000ms);
  ASSERT_TRUE(oldest.Send(oldest.Request("GET", "/api/v1/sessions/s/stream")));
  ASSERT_TRUE(oldest.ReceiveThrough("\r\n\r\n"));
  std::vector<std::unique_ptr<WsPeer>> streams;
  for (std::size_t i = 1; i < kCap; ++i) {
    streams.push_back(std::make_unique<WsPeer>(port_));
    ASSERT_TRUE(streams.back()->upgraded());
    ASSERT_TRUE(streams.back()->SendText(kSubscribe));
    ASSERT_EQ(streams.back()->NextText(), kSubscribed);
  }
  ASSERT_TRUE(ConnectionsReach(kCap, 5000ms));

  auto answer = PostIngest();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_TRUE(oldest.ClosedByServer());
  // The others still serve.
  sessions_.publish("s", 1, 1);
  for (const auto& stream : streams) EXPECT_EQ(stream->NextText(), testing::numbered(1).to_text());
}

TEST_F(ConnectionCapTest, WithRequestsFillingTheCapANewConnectionWaitsForOneToEnd) {
  // Slow bodies: each ends within the body limit, none is idle or a stream
  // (the interim answer shows that its head has been read).
  const auto filled = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (std::size_t i = 0; i < kCap; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_, 5000ms));
    ASSERT_TRUE(slow.back()->Send("POST /api/v1/ingest/event HTTP/1.1\r\nHost: " + slow.back()->host() +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
                                  "Expect: 100-continue\r\n\r\n"));
    ASSERT_TRUE(slow.back()->ReceiveThrough("100 Continue\r\n\r\n"));
    ASSERT_TRUE(slow.back()->Send("[]"));
  }
  ASSERT_TRUE(ConnectionsReach(kCap, 5000ms));

  auto answer = PostIngest();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  // Not before the first silent connection could have ended.
  EXPECT_GE(std::chrono::steady_clock::now() - filled, kLimit - 50ms);
}

// The cap as above, with a header limit far longer than any wait the tests
// allow: room must come from closing connections, not from their limits.
class ConnectionCapLongHeaderTest : public ConnectionCapTest {
 protected:
  ServeOptions Options() override {
    ServeOptions options = ConnectionCapTest::Options();
    options.header_timeout = 60s;
    return options;
  }
};

TEST_F(ConnectionCapLongHeaderTest, ConnectionsThatHoldNoRequestMakeRoomForAnIngestPostOldestFirst) {
  struct Case {
    std::string name;
    std::function<std::string(std::uint16_t port)> sent;  // by each connection that fills the cap
    bool answered_first;  // a request of its own is answered before it idles
  };
  const auto host = [](std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; };
  const std::vector<Case> cases = {
      {"silence", [](std::uint16_t) { return std::string(); }, false},
      {"idle after one answer",
       [&](std::uint16_t port) { return "GET /api/v1/health HTTP/1.1\r\n" + host(port) + "\r\n"; }, true},
      {"half a request head", [](std::uint16_t) { return std::string("POST /api/v1/ingest/event HTTP/1.1\r\nHo"); },
       false},
      {"HTTP/2 with no stream open", [](std::uint16_t) { return kH2Preface + h2_frame(kH2Settings, 0, ""); }, false},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Peer>> fillers;
    for (std::size_t i = 0; i < kCap; ++i) {
      fillers.push_back(std::make_unique<Peer>(port_));
      ASSERT_TRUE(fillers.back()->Send(c.sent(port_))) << c.name;
      if (c.answered_first) {
        ASSERT_TRUE(fillers.back()->Until([&] { return fillers.back()->received().find("\r\n\r\n") != std::string::npos; }))
            << c.name;
      }
    }
    ASSERT_TRUE(ConnectionsReach(kCap, 5000ms)) << c.name;

    const auto begun = std::chrono::steady_clock::now();
    auto answer = PostIngest();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->result_int(), 200) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s) << c.name;
    ExpectOldestClosedNewestServed(fillers, c.name);
    fillers.clear();
    ASSERT_TRUE(ConnectionsReach(0, 5000ms)) << c.name;
  }
}

TEST_F(ConnectionCapLongHeaderTest, AnIdleConnectionMakesRoomBeforeAnOlderStream) {
  RawClient stream(port_, 5000ms);
  ASSERT_TRUE(stream.Send(stream.Request("GET", "/api/v1/sessions/s/stream")));
  ASSERT_TRUE(stream.ReceiveThrough("\r\n\r\n"));
  std::vector<std::unique_ptr<Peer>> silent;
  for (std::size_t i = 1; i < kCap; ++i) silent.push_back(std::make_unique<Peer>(port_));
  ASSERT_TRUE(ConnectionsReach(kCap, 5000ms));

  auto answer = PostIngest();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_TRUE(silent.front()->Until([] { return false; }));
  EXPECT_TRUE(silent.front()->ended());
  sessions_.publish("s", 1, 1);
  auto frame = stream.ReceiveThrough("\n\n");
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find(testing::numbered(1).to_text()), std::string::npos);
}

TEST_F(ConnectionCapLongHeaderTest, ARequestWhoseBodyDoesNotEndInTimeEndsItsConnection) {
  struct Case {
    std::string name;
    std::string head;                              // sent first
    std::function<void(Peer&)> meanwhile;          // over and over while it waits
    std::vector<int> h2_frames;                    // frames that must have come (HTTP/2)
  };
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  const std::vector<Case> cases = {
      {"HTTP/1.1, a body a byte at a time",
       "POST /api/v1/ingest/event HTTP/1.1\r\nHost: " + authority +
           "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n",
       [](Peer& peer) { peer.Send(" "); }, {}},
      {"HTTP/2, half a request and PINGs",
       kH2Preface + h2_frame(kH2Settings, 0, "") + h2_post_head(authority, "/api/v1/ingest/event"),
       [](Peer& peer) { peer.Send(h2_frame(kH2Ping, 0, "12345678")); }, {kH2RstStream, kH2GoAway}},
      {"HTTP/2, a body a byte at a time",
       kH2Preface + h2_frame(kH2Settings, 0, "") + h2_post_head(authority, "/api/v1/ingest/event"),
       [](Peer& peer) { peer.Send(h2_frame(kH2Data, 0, " ", 1)); }, {kH2RstStream, kH2GoAway}},
  };
  for (const Case& c : cases) {
    Peer peer(port_);
    ASSERT_TRUE(peer.Send(c.head)) << c.name;
    const auto begun = std::chrono::steady_clock::now();
    peer.Until([] { return false; }, [&] { c.meanwhile(peer); });
    EXPECT_TRUE(peer.ended()) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - begun, kLimit - 50ms) << c.name;
    if (c.h2_frames.empty()) {
      EXPECT_TRUE(peer.received().starts_with("HTTP/1.1 408")) << c.name;
    } else {
      const auto types = h2_frame_types(peer.received());
      for (int type : c.h2_frames) EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << c.name;
    }
  }
}

// The cap as above, with time limits far longer than any wait the tests
// allow: room must come from closing connections, not from their limits.
class ConnectionCapLongLimitsTest : public ConnectionCapTest {
 protected:
  ServeOptions Options() override {
    ServeOptions options = ConnectionCapTest::Options();
    options.header_timeout = 60s;
    options.body_timeout = 60s;
    return options;
  }
};

TEST_F(ConnectionCapLongLimitsTest, RequestsThatHaveBeenArrivingTooLongMakeRoomOldestFirst) {
  struct Case {
    std::string name;
    std::string head;  // sent by each connection that fills the cap, then nothing but `ping`
    std::string read;  // what the server sends once it has read the head
    std::string ping;  // sent over and over meanwhile ("" for nothing)
  };
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  const std::string ping = h2_frame(kH2Ping, 0, "12345678");
  const std::vector<Case> cases = {
      {"HTTP/1.1, a slow body",
       "POST /api/v1/ingest/event HTTP/1.1\r\nHost: " + authority +
           "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n[",
       "100 Continue\r\n\r\n", ""},
      {"HTTP/2, half a request and PINGs",
       kH2Preface + h2_frame(kH2Settings, 0, "") + h2_post_head(authority, "/api/v1/ingest/event") +
           h2_frame(kH2Data, 0, "[", 1) + ping,
       h2_frame(kH2Ping, 1, "12345678"), ping},
  };
  for (const Case& c : cases) {
    const auto first_sent = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Peer>> fillers;
    for (std::size_t i = 0; i < kCap; ++i) {
      fillers.push_back(std::make_unique<Peer>(port_));
      Peer& filler = *fillers.back();
      ASSERT_TRUE(filler.Send(c.head)) << c.name;
      // One after another: each request is older than the next.
      ASSERT_TRUE(filler.Until([&] { return filler.received().find(c.read) != std::string::npos; })) << c.name;
    }
    ASSERT_TRUE(ConnectionsReach(kCap, 5000ms)) << c.name;
    std::atomic<bool> pinging = !c.ping.empty();
    std::thread pinger([&] {
      while (pinging) {
        for (const auto& filler : fillers) filler->SendSome(c.ping);
        std::this_thread::sleep_for(50ms);  // well under the control frame rate a peer may keep up
      }
    });

    const auto begun = std::chrono::steady_clock::now();
    auto answer = PostIngest();
    const auto answered = std::chrono::steady_clock::now();
    pinging = false;
    pinger.join();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->result_int(), 200) << c.name;
    // Well within the hook's 5 s, and not before the oldest request had
    // been arriving for kSlowRequest: a young request is never closed.
    EXPECT_LT(answered - begun, kSlowRequest + 1500ms) << c.name;
    EXPECT_GE(answered - first_sent, kSlowRequest - 50ms) << c.name;
    ExpectOldestClosedNewestServed(fillers, c.name);
    fillers.clear();
    ASSERT_TRUE(ConnectionsReach(0, 5000ms)) << c.name;
  }
}

// An HTTP/2 connection served on a socket that the test accepts with the
// smallest send buffer, and a client that reads nothing: an answer larger
// than both sockets' buffers stays in the connection's output.
TEST(Http2OutputTest, AConnectionWhoseLastAnswerWaitsToBeWrittenIsNotIdle) {
  testing::TempHome home;
  constexpr std::size_t kAnswer = 48 * 1024;  // one write of the connection's, many times the socket buffers
  testing::StoreWithSessions sessions;
  Router router = create_router(sessions.store);
  router.get("/answer", [] {
    HttpResponse response;
    response.body.assign(kAnswer, 'x');
    return response;
  });
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  Peer client(port, 4096);
  ASSERT_TRUE(client.connected());
  asio::ip::tcp::socket socket(asio::make_strand(io));
  acceptor.accept(socket);
  socket.set_option(asio::socket_base::send_buffer_size(1));
  auto service = std::make_shared<const HttpService>(std::move(router), OriginPolicy::for_port(port));
  auto marks = std::make_shared<ConnectionMarks>();
  auto connection = std::make_shared<Http2Connection>(
      std::move(socket), service, std::string(), Http2Bounds{}, std::make_shared<AnswerBudget>(kServerAnswerBudget),
      kConnectionAnswerBudget, std::make_shared<BodyBudget>(kServerBodyBudget), marks);
  auto done = asio::co_spawn(io, Http2Connection::run(connection), asio::use_future);
  std::thread thread([&] { io.run(); });

  // GET /answer on stream 1: the static table's GET and http, then the
  // literal :authority and :path.
  std::string get = "\x82\x86";
  for (auto [index, value] : {std::pair<char, std::string>{'\x01', "127.0.0.1:" + std::to_string(port)},
                              std::pair<char, std::string>{'\x04', "/answer"}}) {
    get += index;
    get += static_cast<char>(value.size());
    get += value;
  }
  ASSERT_TRUE(client.Send(kH2Preface + h2_frame(kH2Settings, 0, "") +
                          h2_frame(kH2Headers, kH2EndHeaders | kH2EndStream, get, 1)));
  // Part of the answer has come (the SETTINGS before it are some 30 bytes):
  // its stream has ended, and the rest waits to be written.
  ASSERT_TRUE(client.Until([&] { return client.received().size() + client.Unread() >= 1024; }));
  EXPECT_FALSE(marks->idle.since());
  EXPECT_FALSE(marks->request.since());

  // Read, the whole answer arrives, and then the connection is idle.
  std::size_t data = 0;
  bool ended = false;
  client.Until([&] {
    std::string& in = client.received();
    while (in.size() >= 9) {
      const std::size_t size = static_cast<unsigned char>(in[0]) << 16 | static_cast<unsigned char>(in[1]) << 8 |
                               static_cast<unsigned char>(in[2]);
      if (in.size() < 9 + size) break;
      if (in[3] == kH2Data && in[8] == 1) {
        data += size;
        ended = ended || (in[4] & kH2EndStream);
      }
      in.erase(0, 9 + size);
    }
    return ended;
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(data, kAnswer);
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !marks->idle.since() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(marks->idle.since());

  Http2Connection::force_close(connection);
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  io.stop();
  thread.join();
}

// A client that posts JSON bodies of `body_size` bytes ("[", spaces, "]") as
// fast as the server takes them (HTTP/2: as the flow-control windows it
// grants allow, taking the server's SETTINGS as a client does), the last
// `held_back` bytes of each held back until told to finish.
class Uploader : public Peer {
 public:
  Uploader(std::uint16_t port, bool http2, int streams, std::size_t body_size, std::size_t held_back = 1)
      : Peer(port), http2_(http2), body_size_(body_size), held_back_(held_back) {
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    std::string head;
    if (http2) {
      connection_window_ = kInitialWindow;
      head = kH2Preface + h2_frame(kH2Settings, 0, "");
      for (int i = 0; i < streams; ++i) {
        const auto id = static_cast<std::uint32_t>(2 * i + 1);
        head += h2_post_head(authority, "/api/v1/ingest/event", id, body_size);
        bodies_.push_back({id, 0, kInitialWindow});
      }
    } else {
      head = "POST /api/v1/ingest/event HTTP/1.1\r\nHost: " + authority +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n";
      bodies_.push_back({0, 0, INT64_MAX});
    }
    Send(head);
  }

  // Sends what the server lets through now (never a frame cut short); the
  // body bytes sent.
  std::size_t Pump(bool finish) {
    ReceiveNow();
    if (http2_) ReadFrames();
    pending_.erase(0, SendSome(pending_));
    // One chunk of each body in turn, as a client that sends its bodies
    // side by side does (the turn goes on across calls).
    std::size_t sent = 0;
    for (bool progress = true; progress && pending_.empty();) {
      progress = false;
      for (std::size_t i = 0; i < bodies_.size(); ++i) {
        Body& body = bodies_[(turn_ + i) % bodies_.size()];
        const std::size_t end = finish ? body_size_ : body_size_ - held_back_;
        if (!pending_.empty() || body.sent >= end) continue;
        const std::size_t n = std::min({end - body.sent, kChunk, Room(body.window), Room(connection_window_)});
        if (n == 0) continue;
        progress = true;
        turn_ = (turn_ + i + 1) % bodies_.size();
        std::string bytes(n, ' ');
        if (body.sent == 0) bytes.front() = '[';
        if (body.sent + n == body_size_) bytes.back() = ']';
        if (http2_) {
          body.window -= n;
          connection_window_ -= n;
          bytes = h2_frame(kH2Data, body.sent + n == body_size_ ? kH2EndStream : 0, bytes, body.id);
        }
        body.sent += n;
        sent += n;
        pending_ = std::move(bytes);
        pending_.erase(0, SendSome(pending_));
      }
    }
    return sent;
  }

  // One more byte of each body, never its last, as far as windows allow: a
  // client that trickles.
  void Trickle() {
    Listen();
    pending_.erase(0, SendSome(pending_));
    if (!pending_.empty()) return;  // never inside a frame cut short
    for (Body& body : bodies_) {
      if (body.sent + 1 >= body_size_ || (http2_ && (body.window <= 0 || connection_window_ <= 0))) continue;
      std::string byte = body.sent == 0 ? "[" : " ";
      if (http2_) {
        --body.window;
        --connection_window_;
        byte = h2_frame(kH2Data, 0, byte, body.id);
      }
      ++body.sent;
      pending_ += byte;
    }
    pending_.erase(0, SendSome(pending_));
  }

  // Takes what has come, sending nothing.
  void Listen() {
    ReceiveNow();
    if (http2_) ReadFrames();
  }
  // HTTP/1.1: the body was ended with 408; HTTP/2: a stream of it was reset
  // with no GOAWAY.
  bool EndedAlone() {
    if (http2_) return resets_ > 0 && !went_away_;
    return received().starts_with("HTTP/1.1 408");
  }
  bool WentAway() const { return went_away_; }
  // Whether an answer's text says `text`.
  bool Told(std::string_view text) {
    return (http2_ ? answers_ : received()).find(text) != std::string::npos;
  }

  // Every body answered 200.
  bool Served() const {
    if (http2_) return ok_ == bodies_.size();
    return const_cast<Uploader*>(this)->received().starts_with("HTTP/1.1 200");
  }
  // Any answer but 200, a reset or a GOAWAY.
  bool Refused() {
    if (http2_) return refused_;
    return !received().empty() && !received().starts_with("HTTP/1.1 200");
  }

 private:
  static constexpr std::int64_t kInitialWindow = 65535;
  static constexpr std::size_t kChunk = 16 * 1024;
  struct Body {
    std::uint32_t id;
    std::size_t sent;
    std::int64_t window;  // negative once a smaller initial window takes effect
  };
  static std::size_t Room(std::int64_t window) { return static_cast<std::size_t>(std::max<std::int64_t>(0, window)); }

  void ReadFrames() {
    std::string& in = received();
    while (in.size() >= 9) {
      const std::size_t size = static_cast<unsigned char>(in[0]) << 16 | static_cast<unsigned char>(in[1]) << 8 |
                               static_cast<unsigned char>(in[2]);
      if (in.size() < 9 + size) break;
      const int type = in[3];
      const int in_flags = in[4];
      std::uint32_t stream = 0;
      for (int i = 5; i < 9; ++i) stream = stream << 8 | static_cast<unsigned char>(in[i]);
      stream &= 0x7FFFFFFF;
      const std::string payload = in.substr(9, size);
      in.erase(0, 9 + size);
      if (type == kH2WindowUpdate && payload.size() == 4) {
        std::size_t increment = 0;
        for (char byte : payload) increment = increment << 8 | static_cast<unsigned char>(byte);
        increment &= 0x7FFFFFFF;
        if (stream == 0) connection_window_ += static_cast<std::int64_t>(increment);
        for (Body& body : bodies_) {
          if (body.id == stream) body.window += static_cast<std::int64_t>(increment);
        }
      } else if (type == kH2Settings && !(in_flags & 0x1)) {
        // A new initial window changes every stream's by the difference.
        for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
          const int id = static_cast<unsigned char>(payload[at]) << 8 | static_cast<unsigned char>(payload[at + 1]);
          std::int64_t value = 0;
          for (std::size_t i = at + 2; i < at + 6; ++i) value = value << 8 | static_cast<unsigned char>(payload[i]);
          if (id != 0x4) continue;
          for (Body& body : bodies_) body.window += value - initial_window_;
          initial_window_ = value;
        }
        pending_ += h2_frame(kH2Settings, 0x1, "");
      } else if (type == kH2Data) {
        answers_ += payload;
      } else if (type == kH2Headers) {
        // ":status 200" is entry 8 of HPACK's static table.
        if (!payload.empty() && payload[0] == '\x88') {
          ++ok_;
        } else {
          refused_ = true;
        }
      } else if (type == kH2RstStream || type == kH2GoAway) {
        refused_ = true;
        resets_ += type == kH2RstStream ? 1 : 0;
        went_away_ = went_away_ || type == kH2GoAway;
      }
    }
  }

  bool http2_;
  std::size_t body_size_;
  std::size_t held_back_;
  std::int64_t connection_window_ = INT64_MAX;
  std::int64_t initial_window_ = kInitialWindow;
  std::vector<Body> bodies_;
  std::size_t turn_ = 0;  // the body whose chunk goes next
  std::string pending_;
  std::string answers_;  // HTTP/2: the DATA of every stream
  std::size_t ok_ = 0;
  bool refused_ = false;
  int resets_ = 0;
  bool went_away_ = false;
};

// A small body budget, and time limits far longer than the tests: only the
// budget holds bodies back.
class BodyBudgetTest : public ConnectionLimitsTest {
 protected:
  // A quarter of it kept for small bodies: 6 of 2 MiB fill the rest.
  static constexpr std::size_t kBudget = 16 * 1024 * 1024;
  ServeOptions Options() override {
    ServeOptions options = ConnectionLimitsTest::Options();
    options.header_timeout = 60s;
    options.body_timeout = 60s;
    options.body_budget = kBudget;
    return options;
  }
};

// Uploaders of one protocol, side by side.
struct UploadCase {
  std::string name;
  bool http2;
  int connections;
  int streams;  // bodies per connection
};

std::vector<std::unique_ptr<Uploader>> start_uploads(std::uint16_t port, const UploadCase& c, std::size_t body,
                                                     std::size_t held_back = 1) {
  std::vector<std::unique_ptr<Uploader>> uploaders;
  for (int i = 0; i < c.connections; ++i) {
    uploaders.push_back(std::make_unique<Uploader>(port, c.http2, c.streams, body, held_back));
  }
  return uploaders;
}

TEST_F(BodyBudgetTest, BodiesSentSideBySideStayWithinTheBudgetAndEachIsServed) {
  using Case = UploadCase;
  constexpr std::size_t kBody = 1536 * 1024;
  const std::vector<Case> cases = {
      {"HTTP/1.1", false, 24, 1},
      {"HTTP/2", true, 8, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Uploader>> uploaders = start_uploads(port_, c, kBody);
    // Admitted before any byte is read, so never past the budget, not even
    // by a read.
    std::size_t peak = 0;
    bool served = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !served && std::chrono::steady_clock::now() < until;) {
      served = true;
      for (const auto& uploader : uploaders) {
        uploader->Pump(true);
        served = served && uploader->Served();
      }
      peak = std::max(peak, server_->body_bytes_held());
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(served) << c.name;
    for (const auto& uploader : uploaders) EXPECT_FALSE(uploader->Refused()) << c.name;
    EXPECT_GT(peak, kBudget / 2) << c.name << ": the budget was never reached";
    EXPECT_LE(peak, kBudget) << c.name;
    uploaders.clear();
    EXPECT_TRUE(BodyBytesReach(0, 5000ms)) << c.name;
  }
}

// Uploaders send what they will until the bodies admitted hold more than
// `bytes`; those not admitted yet have filled their sockets meanwhile.
bool FillUntilHeld(std::vector<std::unique_ptr<Uploader>>& uploaders, const HttpServer& server, std::size_t bytes) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    for (const auto& uploader : uploaders) uploader->Pump(false);
    if (server.body_bytes_held() > bytes) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::optional<testing::Response> PostJson(std::uint16_t port, std::string_view path, std::size_t size,
                                          std::chrono::milliseconds timeout) {
  RawClient client(port, timeout);
  const std::string body = "[" + std::string(size - 2, ' ') + "]";
  if (!client.Send(client.Request("POST", path, "Content-Type: application/json\r\n", body))) return std::nullopt;
  return client.Read();
}

// Holders that fill the budget and more, of every shape a client that does
// not use its room takes: fresh posts of 200 kB and 2 MB are answered all
// the same, long before the 60 s body limit would end the holders, and the
// holders are told so alone (HTTP/1.1: 408; HTTP/2: their streams reset,
// their connections left open).
TEST_F(BodyBudgetTest, HoldersThatDoNotUseTheirRoomGiveItUpToFreshPosts) {
  constexpr std::size_t kHeld = 2 * 1024 * 1024;
  struct Case {
    std::string name;
    UploadCase holders;
    std::size_t held_back;  // of each body, never sent
    bool trickles;          // a byte of each body every 300 ms
  };
  const std::vector<Case> cases = {
      {"stop half way", {"", false, 16, 1}, kHeld / 2, false},
      // Its socket holds what the server has not read.
      {"stop with bytes unread", {"", false, 16, 1}, 1, false},
      {"trickle", {"", false, 16, 1}, 64 * 1024, true},
      {"many HTTP/2 streams", {"", true, 4, 6}, 1, false},
      {"HTTP/2 streams that trickle", {"", true, 4, 6}, 64 * 1024, true},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Uploader>> holders = start_uploads(port_, c.holders, kHeld, c.held_back);
    ASSERT_TRUE(FillUntilHeld(holders, *server_, kBudget / 2)) << c.name;

    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{0};
    std::thread trickler([&] {
      auto next = std::chrono::steady_clock::now();
      while (!done) {
        peak = std::max<std::size_t>(peak, server_->body_bytes_held());
        if (c.trickles && std::chrono::steady_clock::now() >= next) {
          for (const auto& holder : holders) holder->Trickle();
          next += 300ms;
        }
        for (const auto& holder : holders) holder->Listen();
        std::this_thread::sleep_for(1ms);
      }
    });
    for (const std::size_t size : {std::size_t{200'000}, std::size_t{2'000'000}}) {
      const auto begun = std::chrono::steady_clock::now();
      auto answer = PostJson(port_, "/api/v1/ingest/event", size, 40000ms);
      const auto waited = std::chrono::steady_clock::now() - begun;
      // No ASSERT here: the trickler must be joined.
      EXPECT_TRUE(answer) << c.name << ", " << size;
      if (answer) EXPECT_EQ(answer->result_int(), 200) << c.name << ", " << size;
      // A round of kBodyGrace for each admission of holders ahead; the
      // margin is for a loaded machine under the sanitizers.
      EXPECT_LT(waited, 20s) << c.name << ", " << size << ": served by the holders' end, not the body limit";
    }
    done = true;
    trickler.join();
    // Served without passing the budget: no body reads before its admission.
    EXPECT_LE(peak, kBudget) << c.name;

    int ended = 0;
    int told = 0;
    for (const auto& holder : holders) {
      holder->Listen();
      ended += holder->EndedAlone() ? 1 : 0;
      // The refusal says why, unlike the time limit's.
      told += holder->Told("request body slower than 64 KiB/s while other requests waited") ? 1 : 0;
      EXPECT_FALSE(holder->WentAway()) << c.name;
      EXPECT_FALSE(holder->Served()) << c.name;
    }
    EXPECT_GT(ended, 0) << c.name;
    EXPECT_GT(told, 0) << c.name;
    holders.clear();
    EXPECT_TRUE(BodyBytesReach(0, 5000ms)) << c.name;
  }
}

// A body the budget holds back for longer than the body limit: the wait is
// the server's, so it is neither refused nor reset, and is served once the
// body it waited behind is done.
class HeldBodyTest : public BodyBudgetTest {
 protected:
  ServeOptions Options() override {
    ServeOptions options = BodyBudgetTest::Options();
    options.body_timeout = kLimit;
    return options;
  }
};

TEST_F(HeldBodyTest, ABodyTheBudgetHoldsBackMeetsNoTimeLimitMeanwhile) {
  for (const bool http2 : {false, true}) {
    const std::string name = http2 ? "HTTP/2" : "HTTP/1.1";
    release_held_ = false;
    // Whole, and held by their handlers: the large bodies' share is full,
    // with nothing stalled.
    std::vector<std::future<std::optional<testing::Response>>> holders;
    for (int i = 0; i < 6; ++i) {
      holders.push_back(
          std::async(std::launch::async, [&] { return PostJson(port_, "/hold", 2 * 1024 * 1024 - 1, 20000ms); }));
    }
    ASSERT_TRUE(BodyBytesReach(6 * (2 * 1024 * 1024 - 1), 5000ms)) << name;

    // Large, so it waits behind them; small enough to be sent within the
    // body limit once admitted.
    Uploader held(port_, http2, 1, kSmallBodyBytes + 64 * 1024);
    const auto begun = std::chrono::steady_clock::now();
    while (!held.Served() && !held.Refused() && std::chrono::steady_clock::now() - begun < 10s) {
      held.Pump(true);
      // Well past the body limit, and short of kBodyGrace.
      if (std::chrono::steady_clock::now() - begun > 2 * kLimit) release_held_ = true;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(held.Served()) << name;
    EXPECT_FALSE(held.Refused()) << name << ": " << held.received().substr(0, 40);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 2 * kLimit) << name << ": served before it was let through";
    for (auto& holder : holders) {
      auto answer = holder.get();
      ASSERT_TRUE(answer) << name;
      EXPECT_EQ(answer->result_int(), 200) << name;
    }
  }
}

// Time limits far longer than the tests that use them: only the rule under
// test frees anything.
ServeOptions with_long_limits(ServeOptions options) {
  options.header_timeout = 60s;
  options.body_timeout = 60s;
  options.write_timeout = 60s;
  return options;
}

// The cap: only the ranking frees a slot.
class ConnectionCapWindowTest : public ConnectionCapTest {
 protected:
  ServeOptions Options() override { return with_long_limits(ConnectionCapTest::Options()); }
};

TEST_F(ConnectionCapWindowTest, Http2AnswersWaitingOnAClosedWindowMakeRoomAsIdleConnectionsDo) {
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  std::vector<std::unique_ptr<Peer>> fillers;
  for (std::size_t i = 0; i < kCap; ++i) {
    // A small receive buffer, and never a WINDOW_UPDATE: the answer stops
    // at the first window.
    fillers.push_back(std::make_unique<Peer>(port_, 4096));
    Peer& filler = *fillers.back();
    ASSERT_TRUE(filler.Send(kH2Preface + h2_frame(kH2Settings, 0, "") + h2_get_head(authority, "/window")));
    ASSERT_TRUE(filler.Until([&] { return filler.received().size() >= 1024; }));
  }
  ASSERT_TRUE(ConnectionsReach(kCap, 5000ms));

  const auto begun = std::chrono::steady_clock::now();
  auto answer = PostIngest();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result_int(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kSlowRequest + 1500ms);
  ExpectOldestClosedNewestServed(fillers, "closed windows");
}

// Time limits far from the test: only the body budget applies.
class Http2BodiesTest : public ConnectionLimitsTest {
 protected:
  ServeOptions Options() override { return with_long_limits(ConnectionLimitsTest::Options()); }
};

TEST_F(Http2BodiesTest, ManyBodiesSentSideBySideOnOneConnectionAreEachServed) {
  // 32 MB side by side on one connection, each body within what a route
  // reads: each stream's window opens to its length as it is admitted.
  Uploader uploader(port_, true, 16, 2'000'000);
  const auto begun = std::chrono::steady_clock::now();
  while (!uploader.Served() && !uploader.Refused() && std::chrono::steady_clock::now() - begun < 60s) {
    if (uploader.Pump(true) == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(uploader.Served());
  EXPECT_FALSE(uploader.Refused());
}

// An answer that cannot be completed (Abort) is cut so that its client
// cannot take what it got for the whole: HTTP/1.1 closes the connection
// without the last chunk or short of the length; HTTP/2 resets that stream
// alone, and the connection's other stream is answered.
TEST_F(ConnectionLimitsTest, AnAnswerThatCannotBeCompletedEndsWithoutACleanEnd) {
  struct Case {
    std::string name;
    std::string path;
  };
  const std::vector<Case> cases = {{"HTTP/1.1 chunked", "/cut"}, {"HTTP/1.1 with a length", "/cut-sized"}};
  for (const Case& c : cases) {
    RawClient client(port_, 5000ms);
    ASSERT_TRUE(client.Send(client.Request("GET", c.path))) << c.name;
    auto bytes = client.ReceiveUntilClose();
    ASSERT_TRUE(bytes) << c.name << ": not closed";
    const auto head_end = bytes->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name;
    EXPECT_TRUE(bytes->starts_with("HTTP/1.1 200")) << c.name;
    const std::string body = bytes->substr(head_end + 4);
    // Both frames before the cut went out, and no end after them.
    const auto second = body.find(kCutFrame, body.find(kCutFrame) + 1);
    EXPECT_NE(second, std::string::npos) << c.name << ": " << body;
    EXPECT_FALSE(body.ends_with("0\r\n\r\n")) << c.name << ": " << body;
    if (c.path == "/cut-sized") {
      EXPECT_EQ(body, std::string(kCutFrame) + std::string(kCutFrame)) << c.name;
    }
  }

  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  Peer peer(port_);
  ASSERT_TRUE(peer.Send(kH2Preface + h2_frame(kH2Settings, 0, "") + h2_get_head(authority, "/cut", 1) +
                        h2_get_head(authority, "/api/v1/health", 3)));
  const auto answered = [&] {
    const auto frames = h2_frames(peer.received());
    return std::any_of(frames.begin(), frames.end(), [](const H2Frame& frame) {
      return frame.type == kH2Data && frame.stream == 3 && (frame.flags & kH2EndStream);
    });
  };
  ASSERT_TRUE(peer.Until([&] { return answered() && h2_has_frame(peer.received(), kH2RstStream, 1); }));
  EXPECT_TRUE(answered()) << "HTTP/2: the other stream is answered";
  EXPECT_TRUE(h2_has_frame(peer.received(), kH2RstStream, 1)) << "HTTP/2: the cut stream is reset";
  for (const H2Frame& frame : h2_frames(peer.received())) {
    EXPECT_NE(frame.type, kH2GoAway) << "HTTP/2: the connection goes on";
    EXPECT_FALSE(frame.type == kH2Data && frame.stream == 1 && (frame.flags & kH2EndStream))
        << "HTTP/2: the cut stream has no clean end";
  }
  EXPECT_FALSE(peer.ended());
}

// The live account at `Budget`, small beside the frames the tests hold, and
// time limits far longer than the tests: only the account ends anyone.
template <std::uint64_t Budget>
class SmallLiveAccountTest : public ConnectionLimitsTest {
 protected:
  static constexpr std::uint64_t kBudget = Budget;
  ServeOptions Options() override { return with_long_limits(ConnectionLimitsTest::Options()); }
  void SetUp() override {
    live_event_account()->set_budget(kBudget);
    ConnectionLimitsTest::SetUp();
  }
  void TearDown() override {
    ConnectionLimitsTest::TearDown();
    live_event_account()->set_budget(kLiveEventBudget);
  }
};

// Three frames of a growing answer fit, a fourth does not.
class StalledReadersTest : public SmallLiveAccountTest<4 * kAnswerFrameBytes> {
 protected:

  // Waits without reading: a reader that reads nothing must not.
  static bool WaitFor(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  static bool HeldReaches(std::uint64_t bytes, std::size_t stalls) {
    const auto& account = live_event_account();
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (account->held() == bytes && account->stalls() == stalls) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// Readers of a growing answer that take nothing: the frame each holds counts
// in the live account as a stalled event stream's does, so that the account
// never holds more than its budget and the frame that made it short; the
// reader stalled longest is ended, the newest goes on, fresh requests are
// served, and nothing stays counted once they are gone.
TEST_F(StalledReadersTest, ReadersThatTakeNothingPayFromTheLiveAccountOldestFirst) {
  struct Case {
    std::string name;
    bool http2;
    // Per connection; the connections before the last together hold what
    // the account fits (three frames), the last makes it short.
    int streams;
    int connections;
    std::uint32_t window;  // HTTP/2: the windows the client gives
  };
  constexpr std::uint32_t kWideOpen = 0x7FFFFFFF;
  const std::vector<Case> cases = {
      {"HTTP/1.1 readers that read nothing", false, 1, 4, 0},
      {"HTTP/2 streams with a 1-byte window", true, 3, 2, 1},
      // The socket, not the window, holds the answer back: the connection
      // stalled longest is closed.
      {"HTTP/2 connections that read nothing", true, 1, 4, kWideOpen},
  };
  const auto be32 = [](std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
    return out;
  };
  // A frame's text and its bookkeeping, its chunk's framing.
  constexpr std::uint64_t kHeldBound = kBudget + kAnswerFrameBytes + 1024;
  const auto& account = live_event_account();
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  for (const Case& c : cases) {
    ASSERT_TRUE(HeldReaches(0, 0)) << c.name;
    // Only an upper bound is sampled: a sample missed can only let it pass.
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> peak{0};
    std::thread watcher([&] {
      while (!done) {
        peak = std::max<std::uint64_t>(peak, account->held());
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<std::unique_ptr<Peer>> readers;
    for (int i = 0; i < c.connections; ++i) {
      const bool last = i + 1 == c.connections;
      if (i > 0) {
        // The account tells apart only marks a grain apart, and a reader's
        // mark is its start moved on by what its kernel took (a few KiB, up
        // to a grain and more at the least rate): each earlier reader has
        // stalled, its mark fixed, grains before the next comes, or which
        // of two near ones goes first is a matter of when each was read.
        const auto stalled_by = BroadcastAccount::Clock::now();
        std::this_thread::sleep_until(stalled_by + 3 * BroadcastAccount::kMarkGrain);
      }
      readers.push_back(std::make_unique<Peer>(port_, 4096));
      Peer& reader = *readers.back();
      if (c.http2) {
        // SETTINGS_INITIAL_WINDOW_SIZE, and the connection's window as
        // wide (never a WINDOW_UPDATE for the 1-byte one).
        std::string bytes = kH2Preface + h2_frame(kH2Settings, 0, std::string("\0\x04", 2) + be32(c.window));
        if (c.window > 65535) bytes += h2_frame(kH2WindowUpdate, 0, be32(c.window - 65535));
        for (int s = 0; s < c.streams; ++s) bytes += h2_get_head(authority, "/written", 2 * s + 1);
        EXPECT_TRUE(reader.Send(bytes)) << c.name;
      } else {
        EXPECT_TRUE(reader.Send("GET /written HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) << c.name;
      }
      EXPECT_TRUE(WaitFor([&] { return reader.Unread() > 0; })) << c.name;
      // Each stalls before the next comes, in the account within its
      // budget: the first is the one stalled longest. (Unread, so its
      // window stays shut.)
      if (!last) {
        const auto stalls = static_cast<std::size_t>((i + 1) * c.streams);
        EXPECT_TRUE(WaitFor([&] { return account->stalls() == stalls; })) << c.name << ": " << account->stalls();
      }
    }
    // What the readers hold stays counted while they hold it: the account
    // full to its budget less a frame at least.
    EXPECT_TRUE(WaitFor([&] { return account->held() > kBudget / 2; }))
        << c.name << ": the frames held were not counted";
    Peer& oldest = *readers.front();
    Peer& newest = *readers.back();
    // Ended before it is read at all: read, it would take, and be spared.
    if (!c.http2 || c.window == kWideOpen) {
      EXPECT_TRUE(WaitFor([&] { return oldest.Gone(); })) << c.name << ": the oldest was not ended";
    }
    if (c.http2 && c.window == kWideOpen) {
      EXPECT_TRUE(oldest.Until([] { return false; })) << c.name;
      EXPECT_TRUE(oldest.ended()) << c.name << ": the oldest connection was not closed";
      EXPECT_LT(oldest.received().size(), kWrittenBytes) << c.name;
      newest.ReceiveNow();
      EXPECT_FALSE(newest.ended()) << c.name;
    } else if (c.http2) {
      EXPECT_TRUE(oldest.Until([&] { return h2_has_frame(oldest.received(), kH2RstStream, 1); })) << c.name;
      EXPECT_TRUE(h2_has_frame(oldest.received(), kH2RstStream, 1)) << c.name << ": the oldest stream was not reset";
      newest.ReceiveNow();
      const auto last = static_cast<std::uint32_t>(2 * c.streams - 1);
      EXPECT_FALSE(h2_has_frame(newest.received(), kH2RstStream, last)) << c.name << ": the newest stream was reset";
      EXPECT_FALSE(newest.ended()) << c.name;
    } else {
      // Ended with what the kernel queued for it dropped: short of the answer.
      EXPECT_TRUE(oldest.Until([] { return false; })) << c.name;
      EXPECT_TRUE(oldest.ended()) << c.name << ": the oldest reader was not ended";
      EXPECT_LT(oldest.received().size(), kWrittenBytes) << c.name;
      // The newest reads its whole answer once it reads.
      EXPECT_TRUE(newest.Until([&] { return newest.received().ends_with("\r\n0\r\n\r\n"); })) << c.name;
      EXPECT_GT(newest.received().size(), kWrittenBytes) << c.name << ": the newest reader was cut";
    }
    auto fresh = PostJson(port_, "/api/v1/ingest/event", 200'000, 5000ms);
    ASSERT_TRUE(fresh) << c.name;
    EXPECT_EQ(fresh->result_int(), 200) << c.name;
    done = true;
    watcher.join();
    EXPECT_LE(peak, kHeldBound) << c.name;
    readers.clear();
    EXPECT_TRUE(HeldReaches(0, 0)) << c.name << ": " << account->held() << " bytes left counted";
  }
}

// Many streams of one connection whose 1-byte windows each take ~10 bytes
// of a write: one pass of the frame writer would build a frame for each of
// them before the account's ends of the stalled ones could run on the
// connection's strand. Built at once stays within the account and what a few
// passes (one per connection) build.
TEST_F(StalledReadersTest, StreamsWithShutWindowsBuildLittleMoreThanTheAccountHolds) {
  struct Case {
    std::string name;
    int connections;
    int streams;  // per connection
  };
  const std::vector<Case> cases = {
      {"one connection of many streams", 1, 60},
      {"connections side by side", 3, 40},
  };
  // What one pass may build: about a write batch (64 KiB), and at least the
  // frame that reaches it; and a frame whose stream the account has ended
  // meanwhile, alive until the connection's strand runs that end (threads
  // scheduled unevenly let one pass overlap it).
  constexpr std::uint64_t kPassBound = 64 * 1024 + 2 * kAnswerFrameBytes;
  const auto& account = live_event_account();
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  for (const Case& c : cases) {
    ASSERT_TRUE(HeldReaches(0, 0)) << c.name;
    frames_alive.peak = frames_alive.bytes.load();
    std::vector<std::unique_ptr<Peer>> readers;
    for (int i = 0; i < c.connections; ++i) {
      readers.push_back(std::make_unique<Peer>(port_, 4096));
      // SETTINGS_INITIAL_WINDOW_SIZE 1, and never a WINDOW_UPDATE.
      std::string bytes = kH2Preface + h2_frame(kH2Settings, 0, std::string("\0\x04\0\0\0\x01", 6));
      for (int s = 0; s < c.streams; ++s) bytes += h2_get_head(authority, "/counted", 2 * s + 1);
      EXPECT_TRUE(readers.back()->Send(bytes)) << c.name;
    }
    // Settled: each stream either holds its frame, counted, or was reset.
    const auto settled = [&] {
      std::size_t reset = 0;
      for (auto& reader : readers) {
        reader->ReceiveNow();
        for (const H2Frame& frame : h2_frames(reader->received())) reset += frame.type == kH2RstStream;
      }
      return reset > 0 && reset + account->stalls() == static_cast<std::size_t>(c.connections * c.streams);
    };
    EXPECT_TRUE(WaitFor(settled)) << c.name << ": " << account->stalls() << " stalled";
    const std::uint64_t bound = kBudget + kAnswerFrameBytes + c.connections * kPassBound;
    EXPECT_LE(frames_alive.peak.load(), bound) << c.name << ": built at once, past the account and a pass each";
    EXPECT_LE(account->held(), kBudget + kAnswerFrameBytes) << c.name;
    readers.clear();
    EXPECT_TRUE(HeldReaches(0, 0)) << c.name << ": " << account->held() << " bytes left counted";
    EXPECT_TRUE(WaitFor([] { return frames_alive.bytes == 0; })) << c.name << ": frames left alive";
  }
}

// Whether `done` holds within `within`, looked at every 10 ms.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A client that reads one growing answer at a steady pace, a slice every
// 50 ms on a thread of its own: over HTTP/1.1 the bytes as they come, over
// HTTP/2 the DATA of stream 1, giving the stream and the connection back the
// window of what it read (from windows of 1 MiB). Done once the answer
// ended cleanly or was cut.
class SteadyReader {
 public:
  SteadyReader(std::uint16_t port, bool http2, std::string_view path, std::uint64_t bytes_per_second)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)), http2_(http2) {
    // A small receive buffer keeps the answer in the server's hands until
    // the reader takes it.
    connected_ = testing::connect_loopback(fd_, port, 20ms, 64 * 1024);
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    if (http2) {
      const std::string window("\0\x04\0\x10\0\0", 6);  // SETTINGS_INITIAL_WINDOW_SIZE 1 MiB
      testing::send_all(fd_, kH2Preface + h2_frame(kH2Settings, 0, window) +
                                 h2_frame(kH2WindowUpdate, 0, be32(kWindow - 65535)) +
                                 h2_get_head(authority, path, 1));
    } else {
      testing::send_all(fd_, "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    }
    thread_ = std::thread([this, slice = bytes_per_second / 20] { Run(slice); });
  }
  ~SteadyReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SteadyReader(const SteadyReader&) = delete;

  bool connected() const { return connected_; }
  // Waits for the end; the body bytes when the answer ended cleanly, nullopt
  // when it was cut or did not end within `limit`.
  std::optional<std::size_t> Whole(std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; !done_ && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    if (!done_ || !clean_) return std::nullopt;
    return body_bytes_.load();
  }
  bool done() const { return done_; }
  std::size_t taken() const { return body_bytes_; }

 private:
  static constexpr std::uint32_t kWindow = 1024 * 1024;
  static std::string be32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
    return out;
  }

  void Run(std::size_t slice) {
    auto next = std::chrono::steady_clock::now();
    char chunk[16 * 1024];
    while (!stop_ && !done_) {
      for (std::size_t budget = slice; budget > 0;) {
        const ssize_t n = ::recv(fd_, chunk, std::min(budget, sizeof chunk), MSG_DONTWAIT);
        if (n > 0) {
          pending_.append(chunk, static_cast<std::size_t>(n));
          budget -= static_cast<std::size_t>(n);
        } else {
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) done_ = true;  // closed: cut
          break;
        }
      }
      if (http2_) {
        TakeFrames();
      } else {
        // Every byte of the body is a 'w'; the answer ends with the last chunk.
        body_bytes_ += static_cast<std::size_t>(std::count(pending_.begin(), pending_.end(), 'w'));
        tail_ = (tail_ + pending_).substr(std::max<std::size_t>(tail_.size() + pending_.size(), 7) - 7);
        pending_.clear();
        if (tail_ == "\r\n0\r\n\r\n") clean_ = done_ = true;
      }
      next += 50ms;
      std::this_thread::sleep_until(next);
    }
  }

  void TakeFrames() {
    const std::vector<H2Frame> frames = h2_frames(pending_);
    std::size_t used = 0;
    std::uint32_t taken = 0;
    for (const H2Frame& frame : frames) {
      used += 9 + frame.payload.size();
      if (frame.type == kH2Data && frame.stream == 1) {
        body_bytes_ += static_cast<std::size_t>(std::count(frame.payload.begin(), frame.payload.end(), 'w'));
        taken += static_cast<std::uint32_t>(frame.payload.size());
        if (frame.flags & kH2EndStream) clean_ = done_ = true;
      } else if ((frame.type == kH2RstStream && frame.stream == 1) || frame.type == kH2GoAway) {
        done_ = true;
      }
    }
    pending_.erase(0, used);
    if (taken > 0 && !done_) {
      testing::send_all(fd_, h2_frame(kH2WindowUpdate, 0, be32(taken), 1) + h2_frame(kH2WindowUpdate, 0, be32(taken)));
    }
  }

  int fd_;
  bool connected_ = false;
  const bool http2_;
  std::string pending_;
  std::string tail_;
  std::atomic<std::size_t> body_bytes_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> clean_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Clients that take nothing of the large answer, on both protocols: HTTP/1.1
// connections that read nothing, and streams of one HTTP/2 connection whose
// windows are 1 byte.
class NonTakers {
 public:
  NonTakers(std::uint16_t port, int http1, int http2_streams) {
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < http1; ++i) {
      http1_.push_back(std::make_unique<Peer>(port, 4096));
      http1_.back()->Send("GET /written-large HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    }
    http2_ = std::make_unique<Peer>(port, 4096);
    std::string bytes = kH2Preface + h2_frame(kH2Settings, 0, std::string("\0\x04\0\0\0\x01", 6));
    for (int s = 0; s < http2_streams; ++s) bytes += h2_get_head(authority, "/written-large", 2 * s + 1);
    http2_->Send(bytes);
    streams_ = http2_streams;
  }

  // The HTTP/1.1 connections closed and the HTTP/2 streams reset so far
  // (reading the HTTP/2 connection opens none of its streams' windows).
  int Ended() {
    int ended = 0;
    for (auto& peer : http1_) ended += peer->Gone();
    http2_->ReceiveNow();
    for (int s = 0; s < streams_; ++s) ended += h2_has_frame(http2_->received(), kH2RstStream, 2 * s + 1);
    return ended;
  }
  int count() const { return static_cast<int>(http1_.size()) + streams_; }

 private:
  std::vector<std::unique_ptr<Peer>> http1_;
  std::unique_ptr<Peer> http2_;
  int streams_ = 0;
};

// The taker's frame and what its connection's output holds fit in the live
// account; the non-takers' frames do not.
class TakersAndNonTakersTest : public SmallLiveAccountTest<3 * kLargeFrameBytes> {};

// A reader that keeps taking, followed for a while, when clients that take
// nothing ask for the same large answer past the live account: on either
// protocol the non-takers give way and the taker gets every byte, though its
// writer waited on its client before any of theirs did.
TEST_F(TakersAndNonTakersTest, TheClientThatKeepsTakingFinishesWhileNonTakersAreEnded) {
  struct Case {
    std::string name;
    bool http2;  // the taker's protocol
  };
  const std::vector<Case> cases = {
      {"an HTTP/1.1 taker", false},
      {"an HTTP/2 taker", true},
  };
  // Well above the least rate, and slow enough that the taker's writer
  // waits on each frame and is still writing when the others come.
  constexpr std::uint64_t kTakerRate = 2500 * 1000;
  for (const Case& c : cases) {
    SteadyReader taker(port_, c.http2, "/written-large", kTakerRate);
    ASSERT_TRUE(taker.connected()) << c.name;
    // Followed for longer than the grace, so it has shown that it takes.
    std::this_thread::sleep_for(kTakingGrace + 500ms);
    ASSERT_FALSE(taker.done()) << c.name << ": the answer ended before the others came";
    NonTakers others(port_, 4, 4);
    // Room is made from the non-takers: all but what the budget holds beside the taker.
    const bool gave_way = WaitUntil([&] { return others.Ended() >= others.count() - 2; }, 10s);
    EXPECT_TRUE(gave_way) << c.name << ": " << others.Ended() << " of " << others.count() << " non-takers ended";
    EXPECT_EQ(taker.Whole(30s), kLargeBytes) << c.name << ": the taker was cut";
  }
}

// A write limit short beside the answer: a reader that keeps taking at a
// steady pace far longer than the limit, and one that takes nothing.
class SlowReadersTest : public ConnectionLimitsTest {
 protected:
  static constexpr auto kWriteLimit = 1s;
  ServeOptions Options() override {
    ServeOptions options = with_long_limits(ConnectionLimitsTest::Options());
    options.write_timeout = kWriteLimit;
    return options;
  }
};

// The write limit follows the client's progress, on both protocols: a
// reader that takes at a steady pace gets the whole answer however long it
// takes, and one that takes nothing is ended once it has taken nothing for
// about the limit.
TEST_F(SlowReadersTest, TheWriteLimitRunsWhileTheClientIsBehindNotWhileItTakes) {
  struct Case {
    std::string name;
    bool http2;
    bool takes;
  };
  const std::vector<Case> cases = {
      {"an HTTP/1.1 reader taking 2 MB/s", false, true},
      {"an HTTP/2 reader taking 2 MB/s", true, true},
      {"an HTTP/1.1 reader that reads nothing", false, false},
      {"an HTTP/2 stream whose window stays shut", true, false},
  };
  // /written is 8 MiB: four times the limit at this pace.
  constexpr std::uint64_t kRate = 2000 * 1000;
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  for (const Case& c : cases) {
    ASSERT_TRUE(ConnectionsReach(0, 5000ms)) << c.name;
    const auto begun = std::chrono::steady_clock::now();
    if (c.takes) {
      SteadyReader reader(port_, c.http2, "/written", kRate);
      ASSERT_TRUE(reader.connected()) << c.name;
      EXPECT_EQ(reader.Whole(30s), kWrittenBytes) << c.name << ": cut";
      EXPECT_GT(std::chrono::steady_clock::now() - begun, 2 * kWriteLimit) << c.name << ": not past the limit";
      continue;
    }
    Peer reader(port_, 4096);
    if (c.http2) {
      reader.Send(kH2Preface + h2_frame(kH2Settings, 0, std::string("\0\x04\0\0\0\x01", 6)) +
                  h2_get_head(authority, "/written", 1));
    } else {
      reader.Send("GET /written HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    }
    ASSERT_TRUE(ConnectionsReach(1, 5000ms)) << c.name;
    const auto ended = [&] {
      // Closed after what the kernel queues for it: the server lets it go.
      if (!c.http2) return server_->connection_count() == 0;
      reader.ReceiveNow();  // its window stays shut whatever is read
      return h2_has_frame(reader.received(), kH2RstStream, 1);
    };
    EXPECT_TRUE(WaitUntil(ended, 10s)) << c.name << ": not ended";
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(took, kWriteLimit - 100ms) << c.name << ": ended before the limit";
    EXPECT_LE(took, kWriteLimit + 3s) << c.name << ": ended long after the limit";
  }
}

// On an otherwise idle server, a reader below the least rate is slow, not
// idle: nobody needs its room, so it keeps its answer however long it takes,
// on both protocols, though it falls ever further behind its progress. The
// limit ends only a client that takes nothing at all for its length (above).
TEST_F(SlowReadersTest, AnIdleServerKeepsAReaderBelowTheLeastRate) {
  struct Case {
    std::string name;
    bool http2;
  };
  const std::vector<Case> cases = {
      {"an HTTP/1.1 reader", false},
      {"an HTTP/2 reader", true},
  };
  // A third of the least rate: behind its progress by the limit within
  // 1.5 s, and by five times the limit within the span followed.
  constexpr std::uint64_t kRate = kMinTakeRate / 3;
  constexpr auto kFollowed = 8 * kWriteLimit;
  for (const Case& c : cases) {
    ASSERT_TRUE(ConnectionsReach(0, 5000ms)) << c.name;
    SteadyReader reader(port_, c.http2, "/written", kRate);
    ASSERT_TRUE(reader.connected()) << c.name;
    // Nothing may happen here: the wait is the span the reader must outlive.
    EXPECT_FALSE(WaitUntil([&] { return reader.done(); }, std::chrono::duration_cast<std::chrono::milliseconds>(kFollowed)))
        << c.name << ": ended after " << reader.taken() << " bytes";
    EXPECT_GT(reader.taken(), kRate) << c.name << ": the reader did not take";
  }
}

// A client that fills its buffers at once and then takes nothing: what it
// took is read off the socket when the write limit's timer looks, so were
// that look the first since the answer began, those early bytes would count
// as taken then and restart the client's quiet time, ending it only after
// about twice the limit. It is ended about the limit after it stopped.
class QuietReadersTest : public ConnectionLimitsTest {
 protected:
  static constexpr auto kWriteLimit = 10s;
  ServeOptions Options() override {
    ServeOptions options = with_long_limits(ConnectionLimitsTest::Options());
    options.write_timeout = kWriteLimit;
    return options;
  }
};

TEST_F(QuietReadersTest, AClientThatStopsAtOnceIsEndedAboutTheLimitAfter) {
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  Peer reader(port_, 4096);
  reader.Send("GET /written HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  ASSERT_TRUE(ConnectionsReach(1, 5000ms));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return server_->connection_count() == 0; }, 30s)) << "not ended";
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, kWriteLimit - 100ms) << "ended before the limit";
  // Twice the limit, less a margin for a loaded machine.
  EXPECT_LT(took, 2 * kWriteLimit - 4s) << "its early bytes restarted its quiet time";
}

}  // namespace
}  // namespace morva::server
