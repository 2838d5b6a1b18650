// Request heads over HTTP/1.1 and HTTP/2: the count of their fields
// (HTTP/1.1 answers 431 with the system's JSON error, HTTP/2 resets the
// stream and serves the connection on), and the room they hold in the heads
// budget: never past its total, whatever a head's shape (HPACK names one
// large field many times in a byte each), given back once the head is freed,
// and never in the way of a fresh small request.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/http_server.h"
#include "base/channels/waker.h"
#include "h2_peer.h"
#include "raw_client.h"
#include "temp_home.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::h2_frame;
using testing::kH2EndHeaders;
using testing::kH2EndStream;
using testing::kH2Headers;
using testing::kH2RstStream;
using testing::kH2Settings;

// A body that never ends and never has a frame: an event stream with no events.
class SilentStream final : public StreamBody {
 public:
  BodyPoll poll(Clock::time_point) override { return BodyPoll::pending(std::nullopt); }
  void set_waker(std::shared_ptr<Waker>) override {}
};

class HeadFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router router(nullptr);
    router.get("/events", [] {
      HttpResponse response;
      response.headers.add("content-type", "text/event-stream");
      response.stream = std::make_shared<SilentStream>();
      return response;
    });
    router.get("/ok", [this] {
      ++handlers_run_;
      return Json("ok");
    });
    router.post("/echo", [this](JsonBody body) {
      ++handlers_run_;
      return body.value;
    });
    auto bound = bind_loopback(io_.get_executor(), 0);
    ASSERT_TRUE(bound.listener) << bound.error.message();
    port_ = bound.listener->local_endpoint().port();
    auto service = std::make_shared<const HttpService>(std::move(router), OriginPolicy::for_port(port_));
    ServeOptions options;
    // The least total a budget takes: a few large heads fill it.
    options.head_budget = kMinHeadBudget;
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

  bool HeadBytesHeld(const std::function<bool(std::size_t)>& condition) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (condition(server_->head_bytes_held())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The server's connection count reaches `count` within the deadline: the
  // connections of clients that went away close on the server's own time.
  bool ConnectionCountReaches(std::size_t count) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (server_->connection_count() == count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // A fresh small post on a new connection of each protocol is answered.
  void ExpectFreshPostsAnswered(const char* name) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(client.Request("POST", "/echo", "Content-Type: application/json\r\n", "{}"))) << name;
    auto response = client.Read();
    ASSERT_TRUE(response) << name;
    EXPECT_EQ(response->result_int(), 200) << name;
    testing::H2Peer peer(port_);
    ASSERT_TRUE(peer.Open(true)) << name;
    ASSERT_TRUE(peer.Post(1, "/echo", "{}")) << name;
    EXPECT_TRUE(peer.AnsweredOk(1, 5000ms)) << name;
  }

  testing::TempHome home_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  std::future<void> done_;
  std::uint16_t port_ = 0;
  std::atomic<int> handlers_run_{0};
};

// `count` fields "x-<i>: v" (Host is one more).
std::string extra_fields(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "x-" + std::to_string(i) + ": v\r\n";
  return out;
}

struct HeadCase {
  const char* name;
  std::string fields;  // besides Host
  int status;
};

TEST_F(HeadFieldsTest, Http1HeadsPastTheFieldCountAreAnswered431) {
  std::string one_letter_fields;
  for (int i = 0; i < 13'000; ++i) one_letter_fields += "a:b\r\n";
  const std::vector<HeadCase> cases = {
      {"a browser's head", extra_fields(20), 200},
      {"at the limit", extra_fields(kMaxHeadFields - 1), 200},
      {"one past it", extra_fields(kMaxHeadFields), 431},
      {"13,000 one-letter fields", one_letter_fields, 431},
  };
  for (const HeadCase& c : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(client.Request("GET", "/ok", c.fields))) << c.name;
    auto response = client.Read();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->result_int(), c.status) << c.name;
    if (c.status == 431) {
      EXPECT_EQ(testing::body_json(response),
                Json({{"error", "request head has more than " + std::to_string(kMaxHeadFields) + " fields"}}))
          << c.name;
      EXPECT_FALSE(response->keep_alive()) << c.name;
    }
  }
}

// ---- HTTP/2, frames by hand ---------------------------------------------------

constexpr std::uint32_t kEnhanceYourCalm = 0xb;

// A GET of /ok with `extra` one-letter fields "a: b": GET and http from the
// static table, :authority and :path as literals under indexed names, the
// rest literals with new names (never indexed, so each costs its bytes).
std::string get_ok(const std::string& authority, std::size_t extra, std::uint32_t stream) {
  std::string block = "\x82\x86";
  block += '\x01';
  block += static_cast<char>(authority.size());
  block += authority;
  block += "\x04\x03/ok";
  for (std::size_t i = 0; i < extra; ++i) block += std::string("\x10\x01" "a\x01" "b", 5);
  return h2_frame(kH2Headers, kH2EndHeaders | kH2EndStream, block, stream);
}

// A client of raw HTTP/2 frames on a plain socket.
class H2Client {
 public:
  explicit H2Client(std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)), connected_(testing::connect_loopback(fd_, port, 5000ms)) {}
  ~H2Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  H2Client(const H2Client&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) { return testing::send_all(fd_, bytes); }
  // What came within the receive time-out; nullopt once the connection ends.
  std::optional<std::string> ReceiveSome() {
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    return std::string(chunk, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Frame {
  int type;
  std::uint32_t stream;
  std::string payload;
};

// Reads frames until one of `type` on `stream` has come (true) or the
// connection ends or times out (false).
bool receive_until(H2Client& client, std::string& pending, int type, std::uint32_t stream,
                   std::vector<Frame>& frames) {
  for (;;) {
    while (pending.size() >= 9) {
      const std::size_t size = static_cast<unsigned char>(pending[0]) << 16 |
                               static_cast<unsigned char>(pending[1]) << 8 | static_cast<unsigned char>(pending[2]);
      if (pending.size() < 9 + size) break;
      std::uint32_t id = 0;
      for (int i = 5; i < 9; ++i) id = id << 8 | static_cast<unsigned char>(pending[i]);
      frames.push_back({static_cast<unsigned char>(pending[3]), id & 0x7fffffff, pending.substr(9, size)});
      pending.erase(0, 9 + size);
      if (frames.back().type == type && frames.back().stream == stream) return true;
    }
    auto more = client.ReceiveSome();
    if (!more) return false;
    pending += *more;
  }
}

TEST_F(HeadFieldsTest, Http2StreamsPastTheFieldCountAreResetAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    std::size_t extra;  // besides the four pseudo-fields
    bool answered;
  };
  const std::vector<Case> cases = {
      {"a browser's head", 20, true},

      {"at the limit", kMaxHeadFields - 4, true},
      {"one past it", kMaxHeadFields - 3, false},
      {"1,900 one-letter fields", 1'900, false},
  };
  H2Client client(port_);
  ASSERT_TRUE(client.connected());
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(client.Send(std::string(testing::kH2ClientPreface) + h2_frame(kH2Settings, 0, "")));
  std::string pending;
  std::uint32_t stream = 1;
  for (const Case& c : cases) {
    std::vector<Frame> frames;
    ASSERT_TRUE(client.Send(get_ok(authority, c.extra, stream))) << c.name;
    ASSERT_TRUE(receive_until(client, pending, c.answered ? kH2Headers : kH2RstStream, stream, frames)) << c.name;
    if (!c.answered) {
      const std::string& code = frames.back().payload;
      ASSERT_EQ(code.size(), 4u) << c.name;
      EXPECT_EQ(static_cast<unsigned char>(code[3]), kEnhanceYourCalm) << c.name;
      for (const Frame& f : frames) EXPECT_FALSE(f.type == kH2Headers && f.stream == stream) << c.name;
    }
    stream += 2;
  }
  EXPECT_EQ(handlers_run_.load(), 2);  // the answered ones only
}

TEST_F(HeadFieldsTest, Http2BurstOfHeadsPastTheCountIsResetWithoutRunningAHandler) {
  H2Client client(port_);
  ASSERT_TRUE(client.connected());
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  // 100 POSTs in one write, bodies announced and never sent, each of 1,900
  // fields "a: b": the first indexed into the dynamic table, the rest one
  // byte each (about 1.9 KB a head, so many heads arrive in one read).
  std::string burst = std::string(testing::kH2ClientPreface) + h2_frame(kH2Settings, 0, "");
  for (std::uint32_t stream = 1; stream < 200; stream += 2) {
    std::string block = "\x83\x86";
    block += '\x01';
    block += static_cast<char>(authority.size());
    block += authority;
    block += "\x04\x05/echo";
    block += std::string("\x40\x01" "a\x01" "b", 5) + std::string(1'899, static_cast<char>(0xbe));
    burst += h2_frame(kH2Headers, kH2EndHeaders, block, stream);
  }
  // Sent beside the reads: the answers must not wait for the whole burst.
  std::thread sender([&] { client.Send(burst); });
  std::string pending;
  std::vector<Frame> frames;
  EXPECT_TRUE(receive_until(client, pending, kH2RstStream, 199, frames));
  sender.join();
  std::size_t resets = 0;
  for (const Frame& f : frames) resets += f.type == kH2RstStream;
  EXPECT_EQ(resets, 100u);
  // The connection goes on.
  ASSERT_TRUE(client.Send(get_ok(authority, 0, 201)));
  EXPECT_TRUE(receive_until(client, pending, kH2Headers, 201, frames));
  EXPECT_EQ(handlers_run_.load(), 1);
}

// ---- The room heads hold ------------------------------------------------------

constexpr std::uint32_t kRefusedStream = 0x7;

// HPACK's integer in a `prefix_bits`-bit prefix under the bits of `first`
// (RFC 7541 §5.1).
std::string hpack_integer(unsigned char first, int prefix_bits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  std::string out;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  for (value -= max; value >= 128; value /= 128) out.push_back(static_cast<char>(value % 128 + 128));
  out.push_back(static_cast<char>(value));
  return out;
}

std::string hpack_string(std::string_view text) { return hpack_integer(0, 7, text.size()) + std::string(text); }

// A field of a literal name: indexed into the dynamic table (0x40) or never
// indexed (0x10).
std::string hpack_field(unsigned char kind, std::string_view name, std::string_view value) {
  return std::string(1, static_cast<char>(kind)) + hpack_string(name) + hpack_string(value);
}

// A POST of /echo announcing 1,000 bytes of body it never sends, whose head
// names the 4,000-byte field at the top of the dynamic table 15 times, a
// byte each: a 60 KB head in under 60 bytes. A connection's first stream
// puts the field there.
std::string amplified_post(const std::string& authority, std::uint32_t stream, bool first) {
  std::string block = "\x83\x86";
  block += '\x01' + hpack_string(authority);
  block += '\x04' + hpack_string("/echo");
  block += "\x0f\x0d" + hpack_string("1000");  // content-length, static entry 28
  int named = 15;
  if (first) {
    block += hpack_field(0x40, "x-fill", std::string(4000, 'f'));
    --named;
  }
  block += std::string(static_cast<std::size_t>(named), '\xbe');  // entry 62: the dynamic table's newest
  return h2_frame(kH2Headers, kH2EndHeaders, block, stream);
}

// `count` connections of 100 amplified heads each, kept open while the
// result lives. Each last stream finds the total full: refused, in a way
// that lets the client send it again.
std::shared_ptr<void> amplified_connections(std::uint16_t port, int count) {
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  auto clients = std::make_shared<std::vector<std::unique_ptr<H2Client>>>();
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<H2Client>(port);
    EXPECT_TRUE(client->connected());
    std::string bytes = std::string(testing::kH2ClientPreface) + h2_frame(kH2Settings, 0, "");
    for (std::uint32_t stream = 1; stream < 200; stream += 2) bytes += amplified_post(authority, stream, stream == 1);
    EXPECT_TRUE(client->Send(bytes));
    std::string pending;
    std::vector<Frame> frames;
    EXPECT_TRUE(receive_until(*client, pending, kH2RstStream, 199, frames));
    if (!frames.empty() && frames.back().payload.size() == 4) {
      EXPECT_EQ(static_cast<unsigned char>(frames.back().payload[3]), kRefusedStream);
    }
    clients->push_back(std::move(client));
  }
  return clients;
}

// An HTTP/1.1 POST of /echo whose head has 30 fields of 2,000 bytes (60 KB,
// within the 64 KiB limit), and `body` after it.
std::string long_post(const std::string& host, std::string_view body) {
  std::string text = "POST /echo HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.empty() ? 2 : body.size()) + "\r\n";
  for (int i = 0; i < 30; ++i) text += "x-" + std::to_string(i) + ": " + std::string(2000, 'v') + "\r\n";
  return text + "\r\n" + std::string(body);
}

// Connections that each sent a 60 KB head without its body, kept open while
// the result lives.
std::vector<std::unique_ptr<RawClient>> long_heads_without_bodies(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(port, 15000ms));
    EXPECT_TRUE(clients.back()->Send(long_post("127.0.0.1:" + std::to_string(port), "")));
  }
  return clients;
}

TEST_F(HeadFieldsTest, HeadsStayWithinTheirTotalAndAFreshPostIsServedMeanwhile) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>()> hold;  // the clients whose heads the server holds
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1: six 60 KB heads whose bodies never come",
       [&] {
         return std::make_shared<std::vector<std::unique_ptr<RawClient>>>(long_heads_without_bodies(port_, 6));
       }},
      {"HTTP/2: 100 streams of HPACK-amplified heads", [&] { return amplified_connections(port_, 1); }},
      {"HTTP/2: three connections of them", [&] { return amplified_connections(port_, 3); }},
  };
  for (const Case& c : cases) {
    std::shared_ptr<void> held = c.hold();
    // Many times the total was sent: it fills.
    ASSERT_TRUE(HeadBytesHeld([](std::size_t bytes) { return bytes >= kMinHeadBudget / 2; })) << c.name;
    // A head waiting for its body holds nothing of the body budget: that
    // holds no more than the few bytes the bodies declared.
    EXPECT_LT(server_->body_bytes_held(), kMinHeadBudget / 4) << c.name;
    ExpectFreshPostsAnswered(c.name);
    held.reset();
    EXPECT_TRUE(HeadBytesHeld([](std::size_t bytes) { return bytes == 0; })) << c.name;
    EXPECT_LE(server_->head_bytes_peak(), kMinHeadBudget) << c.name;
  }
}

TEST_F(HeadFieldsTest, AnEventStreamsHeadIsFreedWhenItsHandlerEnds) {
  // 94 fields of 150 bytes: a 15 KB head (one frame), past a connection's allowance.
  const std::string authority = "127.0.0.1:" + std::to_string(port_);
  std::string http1_fields;
  std::string http2_fields;
  for (int i = 0; i < 94; ++i) {
    http1_fields += "x-" + std::to_string(i) + ": " + std::string(150, 'v') + "\r\n";
    http2_fields += hpack_field(0x10, "x-" + std::to_string(i), std::string(150, 'v'));
  }
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>()> open;  // ten streams, each answered
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1",
       [&] {
         auto clients = std::make_shared<std::vector<std::unique_ptr<RawClient>>>();
         for (int i = 0; i < 10; ++i) {
           clients->push_back(std::make_unique<RawClient>(port_));
           EXPECT_TRUE(clients->back()->Send(clients->back()->Request("GET", "/events", http1_fields)));
           auto head = clients->back()->ReceiveThrough("\r\n\r\n");
           EXPECT_TRUE(head && head->starts_with("HTTP/1.1 200"));
         }
         return std::shared_ptr<void>(clients);
       }},
      {"HTTP/2",
       [&] {
         auto client = std::make_shared<H2Client>(port_);
         std::string bytes = std::string(testing::kH2ClientPreface) + h2_frame(kH2Settings, 0, "");
         for (std::uint32_t stream = 1; stream < 20; stream += 2) {
           const std::string block =
               "\x82\x86" + ('\x01' + hpack_string(authority)) + ('\x04' + hpack_string("/events")) + http2_fields;
           bytes += h2_frame(kH2Headers, kH2EndHeaders | kH2EndStream, block, stream);
         }
         EXPECT_TRUE(client->Send(bytes));
         std::string pending;
         std::vector<Frame> frames;
         for (std::uint32_t stream = 1; stream < 20; stream += 2) {
           const bool answered = std::any_of(frames.begin(), frames.end(), [&](const Frame& f) {
             return f.type == kH2Headers && f.stream == stream;
           });
           EXPECT_TRUE(answered || receive_until(*client, pending, kH2Headers, stream, frames)) << stream;
         }
         return std::shared_ptr<void>(client);
       }},
  };
  for (const Case& c : cases) {
    std::shared_ptr<void> streams = c.open();
    // Charged while their handlers ran, free once those had ended, while
    // the streams go on.
    EXPECT_GT(server_->head_bytes_peak(), 0u) << c.name;
    EXPECT_TRUE(HeadBytesHeld([](std::size_t bytes) { return bytes == 0; })) << c.name;
    EXPECT_EQ(server_->body_bytes_held(), 0u) << c.name;
    EXPECT_TRUE(ConnectionCountReaches(c.name == std::string("HTTP/2") ? 1u : 10u))
        << c.name << ": " << server_->connection_count() << " connections";
  }
}

TEST_F(HeadFieldsTest, HeadsWhoseBodiesDoNotComeMakeRoomForALargeHead) {
  // One after another, so which has waited longest is known.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 4; ++i) {
    const std::size_t before = server_->head_bytes_held();
    stalled.push_back(std::move(long_heads_without_bodies(port_, 1).front()));
    ASSERT_TRUE(HeadBytesHeld([before](std::size_t bytes) { return bytes > before; })) << i;
  }
  ASSERT_TRUE(HeadBytesHeld([](std::size_t bytes) { return bytes >= kMinHeadBudget / 2; }));
  // A head as large, with its body: it is read once the stalled ones give
  // their room up.
  RawClient client(port_, 15000ms);
  ASSERT_TRUE(client.Send(long_post(client.host(), "{}")));
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200);
  // The one stalled longest paid.
  auto refusal = stalled.front()->Read();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->result_int(), 408);
  EXPECT_LE(server_->head_bytes_peak(), kMinHeadBudget);
}

}  // namespace
}  // namespace morva::server
