// The count of fields in a request head, over HTTP/1.1 (answered 431 with the
// system's JSON error) and HTTP/2 (the stream reset, the connection served on),
// and the heads held while their requests run, counted in the body budget.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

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

class HeadFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router router(nullptr);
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
    server_ = std::make_unique<HttpServer>(std::move(*bound.listener), std::move(service));
    done_ = asio::co_spawn(io_, server_->run(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    server_->stop();
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  bool BodyBytesHeld(const std::function<bool(std::size_t)>& condition) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (condition(server_->body_bytes_held())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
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

}  // namespace
}  // namespace morva::server
