// The HTTP server over real loopback sockets: keep-alive, pipelining, slow
// clients, refusals on the wire, request framing that could smuggle a second
// request, event streams to HTTP/1.0 and HTTP/1.1 clients, graceful and
// bounded stops, binding, and running out of file descriptors.
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

#include "base/descriptor_limit.h"
#include "routes/app_state.h"
#include "routes/routes.h"
#include "raw_client.h"
#include "stream_test_support.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::body_json;
using testing::RawClient;
using Response = testing::Response;

// Fixture for every test below: a per-test HOME folder, a server on an ephemeral loopback port
// whose run coroutine is driven by threads sharing io_, and a future done_ that becomes ready when
// that coroutine ends.
class HttpServerTest : public ::testing::Test {
 protected:
  // The folder name joins the process id with a counter bumped on each SetUp, so parallel test
  // processes and successive tests in one process never share a folder: pid 4242 on its third test
  // uses morva-http-test-4242-2. USERPROFILE is unset so code that looks there instead of HOME
  // finds nothing.
  void SetUp() override {
    // No test may touch a real home folder, even one that never reads it.
    home_ = std::filesystem::temp_directory_path() /
            ("morva-http-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }

  void TearDown() override {
    // Tests that never call Start (the bind and serve_http tests) leave server_ null, so only the
    // loop is stopped for them.
    if (server_) {
      server_->stop();
      if (done_.valid()) {
        EXPECT_EQ(done_.wait_for(10s), std::future_status::ready) << "server did not stop";
      }
    }
    // Stopping the context makes every run() return even while handlers such as the 60s /hang
    // timer are still pending, so the joins cannot block on them.
    io_.stop();
    for (auto& thread : threads_) thread.join();
    // Removed last, once no loop thread is left running.
    std::filesystem::remove_all(home_);
  }

  // The real route table plus a few routes that show timing behaviour.
  Router TestRouter() {
    // Starts from the application's real route table, so the /api/v1 routes used below (health,
    // status, sessions, ingest) are served beside the timing routes.
    Router router = create_router(sessions_.store);
    router.get("/echo/{id}", [](PathText id) { return Json{{"id", id.text}}; });
    // Synchronous and blocking: it holds one loop thread for 400ms. started_ is bumped first so
    // AnswersBegun sees the answer in progress, not merely received.
    router.get("/slow", [this] {
      ++started_;
      std::this_thread::sleep_for(400ms);
      return Json{{"slow", true}};
    });
    // Answers with the length of the parsed body printed compactly, so a body of [1,2] gives 5 and
    // [1] gives 3, whatever blanks the client sent.
    router.post("/upload", [](JsonBody body) { return Json{{"size", to_json_compact(body.value).size()}}; });
    // Waits on a timer instead of sleeping, so it holds no thread; at 60s it outlasts every test,
    // and only a bounded stop ends it.
    router.get("/hang", [this]() -> asio::awaitable<Json> {
      ++started_;
      asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
      co_await timer.async_wait(asio::use_awaitable);
      co_return Json("late");
    });
    return router;
  }

  void Start(ServeOptions options = {}) {
    // Port 0 lets the system choose a free port; the origin policy is then built for that port,
    // which is why requests name client.host().
    auto bound = bind_loopback(io_.get_executor(), 0);
    ASSERT_TRUE(bound.listener) << bound.error.message();
    port_ = bound.listener->local_endpoint().port();
    auto service = std::make_shared<const HttpService>(TestRouter(), OriginPolicy::for_port(port_));
    server_ = std::make_unique<HttpServer>(std::move(*bound.listener), std::move(service), options);
    // use_future makes done_ ready when run() returns; TearDown and StoppedWithin both wait on it.
    done_ = asio::co_spawn(io_, server_->run(), asio::use_future);
    // Several threads run the loop, so a /slow handler sleeping on one leaves the others to serve
    // other connections.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Waits until `count` slow or hanging answers have begun.
  bool AnswersBegun(int count) {
    // Polls every 5ms for at most 5s and then gives up with false, so a caller's ASSERT fails
    // instead of hanging.
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (started_ >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  bool StoppedWithin(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }

  // The store returns null for an id it does not hold.
  bool HasSession(const std::string& id) { return (sessions_.store.find(id) != nullptr); }

  // Plain int: it is changed only in SetUp.
  static inline int counter_ = 0;
  std::filesystem::path home_;
  testing::StoreWithSessions sessions_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  std::future<void> done_;
  std::uint16_t port_ = 0;
  // Atomic because route handlers bump it on loop threads while the test thread reads it.
  std::atomic<int> started_{0};
};

// 64 clients each send 20 requests over one keep-alive connection; a client stops at its first
// failure, so good reaches 64 × 20 = 1280 only if every answer echoed its id and kept the
// connection open.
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

  // After the load, a fresh connection still gets the real health route with a JSON content type.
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
  // The head lacks its closing empty line, so the server's read of this request stays pending
  // while other connections are served.
  ASSERT_TRUE(stalled.Send("GET /echo/stalled HTTP/1.1\r\nHost: " + stalled.host() + "\r\n"));
  RawClient slow(port_);
  ASSERT_TRUE(slow.Send(slow.Request("GET", "/slow")));

  // These ten round trips complete while the stalled head and the 400ms /slow answer are both
  // outstanding.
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
  // All four requests go in one write; the answers must keep request order even though the first
  // takes 400ms and the rest are instant.
  std::string batch = client.Request("GET", "/slow") + client.Request("HEAD", "/echo/head") +
                      client.Request("POST", "/upload", "Content-Type: application/json\r\n", "[1,2]") +
                      client.Request("GET", "/echo/last");
  ASSERT_TRUE(client.Send(batch));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), R"({"slow":true})");
  // A HEAD answer carries a Content-Length but no body, so the client is told not to wait for body
  // bytes.
  auto head = client.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200);
  // The HEAD answer announces the length the GET body would have: {"id":"head"} is 13 bytes.
  EXPECT_EQ(head->at(http::field::content_length), std::to_string(std::string(R"({"id":"head"})").size()));
  auto upload = client.Read();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->body(), R"({"size":5})");
  auto last = client.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(body_json(last)["id"], "last");
}

// `text` with every "{host}" replaced by `host`.
std::string with_host(std::string text, const std::string& host) {
  // The search resumes after the inserted text, so a host containing {host} is never replaced
  // again; 6 is the length of {host}.
  for (auto at = text.find("{host}"); at != std::string::npos; at = text.find("{host}", at + host.size())) {
    text.replace(at, 6, host);
  }
  return text;
}

struct WireCase {
  const char* name;
  std::string request;  // "{host}" is replaced by the server's own authority
  int status;
  // When true, the server must end the connection after the answer; when false, a further request
  // on it must still be served.
  bool closes;
  std::string body_has = {};  // a text the answer's body holds
};

TEST_F(HttpServerTest, RefusalsOnTheWire) {
  Start();
  // A JSON text of exactly the limit: one long string.
  std::string at_limit(kJsonBodyLimit, 'a');
  // The quotes at both ends make a JSON string of exactly kJsonBodyLimit bytes. The trailing space
  // keeps over_limit valid JSON but one byte longer, so its 413 comes from size, not from a parse
  // error.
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
  // Cases expected to close are those the server cannot read to a clean end: broken framing,
  // oversized metadata, a 100000000-byte body of which one byte is sent, or a protocol that closes
  // after one answer.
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
      {"HTTP/1.0 with keep-alive stays open",
       "GET /api/v1/health HTTP/1.0\r\nHost: {host}\r\nConnection: keep-alive\r\n\r\n", 200, false},
      {"HTTP/1.0 cannot switch protocols",
       "GET /ws HTTP/1.0\r\nHost: {host}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400, true, "invalid websocket upgrade"},
      {"trailer fields stay out of the head",
       "POST /upload HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\n[1]\r\n0\r\nContent-Type: application/json\r\n\r\n",
       415, false},
      {"absolute form naming a foreign authority", "GET http://evil.example/api/v1/sessions HTTP/1.1\r\nHost: {host}\r\n\r\n",
       403, false, "host not allowed"},
      {"absolute form with user information", "GET http://user@{host}/echo/abs HTTP/1.1\r\nHost: {host}\r\n\r\n", 403,
       false, "host not allowed"},
      {"absolute form naming our authority is served as its path, whatever the Host",
       "GET HTTP://{host}/echo/abs?x=1 HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200, false, R"({"id":"abs"})"},
      {"absolute form of another scheme", "GET ftp://{host}/echo/abs HTTP/1.1\r\nHost: {host}\r\n\r\n", 400, true},
      {"a target in no form of an origin server", "GET echo/abs HTTP/1.1\r\nHost: {host}\r\n\r\n", 400, true},
      {"asterisk form but for OPTIONS", "GET * HTTP/1.1\r\nHost: {host}\r\n\r\n", 400, true},
      {"OPTIONS in asterisk form", "OPTIONS * HTTP/1.1\r\nHost: {host}\r\n\r\n", 200, false},
  };
  // A fresh connection per case, so one that a case closes cannot affect the next.
  for (const auto& c : cases) {
    RawClient client(port_);
    // Its result is left unchecked; each case is judged on the answer read next.
    client.Send(with_host(c.request, client.host()));
    auto response = client.Read();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->result_int(), c.status) << c.name << ": " << response->body();
    // find of an empty text returns 0, so cases without body_has always pass this check.
    EXPECT_NE(response->body().find(c.body_has), std::string::npos) << c.name << ": " << response->body();
    if (c.closes) {
      EXPECT_FALSE(response->keep_alive()) << c.name;
      // keep_alive alone only reads the answer's header; this also checks that the socket really
      // ends.
      EXPECT_TRUE(client.ClosedByServer()) << c.name;
    } else {
      // The connection stays usable.
      ASSERT_TRUE(client.Send(client.Request("GET", "/echo/again"))) << c.name;
      EXPECT_EQ(body_json(client.Read())["id"], "again") << c.name;
    }
  }
}

// A Transfer-Encoding that a proxy in front may read otherwise than this
// server: each is refused and ends the connection, so the request hidden in
// its body (one that would create the session SMUGGLED) is never read.
TEST_F(HttpServerTest, FramingThatCouldHideARequestIsRefusedAndEndsTheConnection) {
  Start();
  const std::string smuggled_body = R"({"sessionId":"SMUGGLED","hookName":"UserPromptSubmit","payload":{"prompt":"x"}})";
  // A complete, valid ingest request; each case below hides it where the server would read it as a
  // second request if it took the framing otherwise than refused.
  const std::string smuggled = "POST /api/v1/ingest/event HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(smuggled_body.size()) + "\r\n\r\n" + smuggled_body;
  auto head = [](const std::string& version, const std::string& framing) {
    return "POST /upload " + version + "\r\nHost: {host}\r\nContent-Type: application/json\r\n" + framing + "\r\n";
  };
  // The hidden request as one chunk, for heads whose last coding is chunked.
  char size[16];
  // A chunk size is written in hex: a 300-byte request would give 12c.
  std::snprintf(size, sizeof size, "%zx", smuggled.size());
  const std::string as_chunks = std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // 400 where the list is malformed, chunked is missing, repeated, not last, carries a parameter,
  // or meets Content-Length or HTTP/1.0; 501 where chunked is last but follows a coding the server
  // does not implement.
  const std::vector<Case> cases = {
      {"an unknown coding alone", head("HTTP/1.1", "Transfer-Encoding: xchunked\r\n") + smuggled, 400},
      {"identity", head("HTTP/1.1", "Transfer-Encoding: identity\r\n") + smuggled, 400},
      {"a known coding without chunked", head("HTTP/1.1", "Transfer-Encoding: gzip\r\n") + smuggled, 400},
      {"chunked not last", head("HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n") + as_chunks, 400},
      {"chunked twice", head("HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n") + as_chunks, 400},
      {"chunked with a parameter", head("HTTP/1.1", "Transfer-Encoding: chunked;x=1\r\n") + as_chunks, 400},
      {"an empty Transfer-Encoding", head("HTTP/1.1", "Transfer-Encoding: \r\n") + smuggled, 400},
      {"an unknown coding before chunked", head("HTTP/1.1", "Transfer-Encoding: xgzip, chunked\r\n") + as_chunks, 400},
      {"identity before chunked", head("HTTP/1.1", "Transfer-Encoding: identity, chunked\r\n") + as_chunks, 400},
      {"a known coding before chunked", head("HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n") + as_chunks, 501},
      {"codings in any case and blanks", head("HTTP/1.1", "Transfer-Encoding: \tDeflate ,CHUNKED \r\n") + as_chunks,
       501},
      {"two lines are one list", head("HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + as_chunks,
       501},
      {"two lines, chunked not last",
       head("HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") + as_chunks, 400},
      {"Content-Length, then chunked", head("HTTP/1.1", length + "Transfer-Encoding: chunked\r\n") + as_chunks, 400},
      {"chunked, then Content-Length", head("HTTP/1.1", "Transfer-Encoding: chunked\r\n" + length) + as_chunks, 400},
      {"Content-Length beside a coding the parser ignores",
       head("HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n") + smuggled, 400},
      {"chunked in HTTP/1.0", head("HTTP/1.0", "Transfer-Encoding: chunked\r\n") + as_chunks, 400},
  };
  // Every refusal must be a JSON error with no keep-alive, the socket must close, and the hidden
  // request must never have run.
  for (const auto& c : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(with_host(c.request, client.host()))) << c.name;
    auto response = client.Read();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->result_int(), c.status) << c.name << ": " << response->body();
    EXPECT_EQ(response->at(http::field::content_type), "application/json") << c.name;
    EXPECT_TRUE(body_json(response).contains("error")) << c.name << ": " << response->body();
    EXPECT_FALSE(response->keep_alive()) << c.name;
    // An answer to a second request would come before the end.
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
    // The session exists only if the server parsed the hidden request after the refused head.
    EXPECT_FALSE(HasSession("SMUGGLED")) << c.name;
  }

  // Plain chunked framing is read, whatever its case and blanks.
  for (std::string framing : {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding:  Chunked \r\n"}) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(with_host(head("HTTP/1.1", framing) + "3\r\n[1]\r\n0\r\n\r\n", client.host())));
    auto response = client.Read();
    ASSERT_TRUE(response) << framing;
    EXPECT_EQ(response->body(), R"({"size":3})") << framing;
    EXPECT_TRUE(response->keep_alive()) << framing;
  }
  // The hidden request, sent as a request, does create the session.
  RawClient client(port_);
  // Shows the hidden request succeeds on its own, so its absence above comes from the refusals and
  // not from the request itself.
  ASSERT_TRUE(client.Send(with_host(smuggled, client.host())));
  auto response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200) << response->body();
  EXPECT_TRUE(HasSession("SMUGGLED"));
}

// HTTP/1.0 has no chunked coding: the frames go out as they are and the body
// ends with the connection. HTTP/1.1 gets one chunk per frame, then the last
// chunk. Deleting the session ends the stream after the events it holds.
TEST_F(HttpServerTest, EventStreamsAreChunkedForHttp11AndEndedByTheCloseForHttp10) {
  Start();
  // One event-stream frame: a data line holding the numbered event's text, ended by an empty line.
  auto frame = [](std::uint64_t n) { return "data: " + testing::numbered(n).to_text() + "\n\n"; };
  auto chunk = [](const std::string& bytes) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", bytes.size());
    return std::string(size) + "\r\n" + bytes + "\r\n";
  };
  struct Case {
    std::string version;
    std::string status_line;
    bool chunked;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0", "HTTP/1.0 200", false, frame(1) + frame(2)},
      {"HTTP/1.1", "HTTP/1.1 200", true, chunk(frame(1)) + chunk(frame(2)) + "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // Created anew on each pass because the erase below removes it.
    sessions_.create("s");
    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /api/v1/sessions/s/stream " + c.version + "\r\nHost: " + client.host() + "\r\n\r\n"));
    // The subscription is made before the head is written.
    auto head = client.ReceiveThrough("\r\n\r\n");
    ASSERT_TRUE(head) << c.version;
    // Header names are case-insensitive, so the head is searched in lower case.
    std::string lowered = lower_ascii(*head);
    EXPECT_TRUE(head->starts_with(c.status_line)) << c.version << ": " << *head;
    EXPECT_NE(lowered.find("content-type: text/event-stream\r\n"), std::string::npos) << c.version;
    EXPECT_EQ(lowered.find("transfer-encoding: chunked") != std::string::npos, c.chunked) << c.version << ": " << *head;
    // Neither stream may carry a Content-Length: its length is unknown while events keep coming.
    EXPECT_EQ(lowered.find("content-length"), std::string::npos) << c.version;
    // The expected bodies hold the frames of numbered(1) and numbered(2), in that order.
    sessions_.publish("s", 1, 2);
    sessions_.erase("s");
    // Reads until the connection ends, which for HTTP/1.0 is the only end the body has.
    auto body = client.ReceiveUntilClose();
    ASSERT_TRUE(body) << c.version;
    EXPECT_EQ(*body, c.body) << c.version;
  }
}

TEST_F(HttpServerTest, GracefulStopFinishesAnswersAndClosesIdleConnections) {
  Start();
  RawClient idle(port_);
  ASSERT_TRUE(idle.Send(idle.Request("GET", "/echo/1")));
  ASSERT_TRUE(idle.Read());
  RawClient busy(port_);
  ASSERT_TRUE(busy.Send(busy.Request("GET", "/slow")));
  // Ensures the /slow handler is already running, so the stop finds an answer in progress rather
  // than an unread request.
  ASSERT_TRUE(AnswersBegun(1));

  server_->stop();
  // The idle connection has no answer in progress, so the stop ends it without waiting for /slow.
  EXPECT_TRUE(idle.ClosedByServer());
  auto answer = busy.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), R"({"slow":true})");
  // The answer finished during the stop tells the client it is the last on this connection.
  EXPECT_FALSE(answer->keep_alive());
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_TRUE(StoppedWithin(5000ms));
  EXPECT_EQ(server_->connection_count(), 0u);
  RawClient late(port_);
  // The listener is closed once run ends, so a new connection is refused.
  EXPECT_FALSE(late.connected());
}

TEST_F(HttpServerTest, StopIsBoundedWhenAnAnswerNeverFinishes) {
  // The 200ms option bounds how long stop waits for answers in progress; /hang would take 60s, and
  // the checks allow at most 3s.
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
  // A timer set to time_point::max never fires on its own, so the server runs until the timer is
  // cancelled.
  auto trigger = std::make_shared<asio::steady_timer>(io_, std::chrono::steady_clock::time_point::max());
  auto signal = [](std::shared_ptr<asio::steady_timer> timer) -> asio::awaitable<void> {
    boost::system::error_code ignored;
    // Cancellation completes the wait with an error that redirect_error swallows, so the signal
    // coroutine ends normally, and that end is what stops serve_http.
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
  // Port 1 differs from the listener's port, so the policy built for the listener refuses this
  // Host with 403.
  ASSERT_TRUE(other_host.Send("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"));
  auto refused = other_host.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 403);

  // The signal has not completed yet, so the server must still be running.
  EXPECT_FALSE(StoppedWithin(100ms));
  // The cancel is posted onto the loop rather than called from the test thread, because an asio
  // timer may not be used from two threads at once.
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

  // The first listener still holds the port, so this bind must report an address in use.
  auto second = bind_loopback(io_.get_executor(), port);
  EXPECT_FALSE(second.listener);
  EXPECT_TRUE(second.address_in_use()) << second.error.message();

  // Root may bind ports below 1024, so the check that such a bind fails for another reason is
  // skipped for it.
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
  // The rebind must succeed although the connection the server closed leaves its side in TIME_WAIT
  // on this port.
  auto again = bind_loopback(io_.get_executor(), port_);
  EXPECT_TRUE(again.listener) << again.error.message();
}

TEST_F(HttpServerTest, ServingGoesOnAfterRunningOutOfDescriptors) {
  Start();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  // Counts the descriptors this process holds now, by listing its descriptor table.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;

  // Leave room for a handful of descriptors only, then connect until the
  // table is full: the server's accepts fail with EMFILE meanwhile.
  rlimit tight = saved;
  // Client sockets and accepted connections live in this one process, so each connection uses two
  // descriptors and only a few fit before the server's accepts fail.
  tight.rlim_cur = open_now + 6;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 32; ++i) {
    auto client = std::make_unique<RawClient>(port_, 300ms);
    if (!client->connected()) break;
    crowd.push_back(std::move(client));
  }
  // Gives the server time to meet its failing accepts while the table is full.
  std::this_thread::sleep_for(300ms);
  // Closing the crowd frees descriptors before the limit is restored and the server is checked.
  crowd.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  RawClient after(port_);
  // The server must still be accepting after its accepts failed with EMFILE.
  ASSERT_TRUE(after.connected());
  ASSERT_TRUE(after.Send(after.Request("GET", "/echo/after")));
  EXPECT_EQ(body_json(after.Read())["id"], "after");
}

TEST_F(HttpServerTest, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With no finite hard limit above 64, lowering the soft limit to 64 could not show a raise.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 64) GTEST_SKIP() << "no finite hard limit above 64";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto reported = raise_descriptor_limit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  // The saved limits are restored before the checks, so an EXPECT that fails still leaves the
  // original limit in place for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
  // The call reports the soft limit it set, here equal to the hard one.
  EXPECT_EQ(reported, std::optional<std::uint64_t>(saved.rlim_max));
}

}  // namespace
}  // namespace morva::server
