// Handlers cancelled while they wait: an HTTP/2 stream reset, or the
// connection closed at the cap (which closes it as force_close does), while
// request handlers are parked in each kind of wait the server has. Nothing
// may resume a handler whose frame has ended (the sanitizers report it, or
// the process dies), every wait must let go of what it held, and the server
// must go on answering. Each row holds its wait in place from the test (a
// session's lock, a drop that cannot finish, bodies past their budget,
// answers nobody reads) until the handlers are seen parked, then cancels.
// Last, a handler that never waits meets the cancel as it ends: its stream
// must outlive its coroutine. Sanitizer builds recycle no Asio blocks
// (CMakeLists.txt), so touching a freed frame or cancellation state is
// reported on every run.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "h2_peer.h"
#include "http/http2_connection.h"
#include "http/http_server.h"
#include "log_capture.h"
#include "morva/server/logging.h"
#include "routes/routes.h"
#include "session/session_lists.h"
#include "session/store.h"
#include "temp_home.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::H2Peer;

// Each wait, cancelled this many times in a row on each road: a frame
// resumed after its end is then reported on every run, not one in a few.
constexpr int kRounds = 4;
constexpr auto kPatience = 20s;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = kPatience) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

Json empty_arrays(std::size_t count) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(Json::array());
  return list;
}

// A hook event of session `id` whose arguments hold `arrays` empty arrays:
// parsed, each costs far more than its three bytes of text.
const Timestamp kSomeTime = Timestamp::from_civil(2026, 1, 2, 3, 4, 5, 0);

std::string event_body(const std::string& id, std::size_t arrays = 0) {
  return R"({"sessionId":")" + id +
         R"(","hookName":"PreToolUse","agentId":"root","agentClass":"claude-code",)"
         R"("toolName":"Bash","payload":{"tool_input":)" +
         to_json_compact(empty_arrays(arrays)) + "}}";
}

// The budgets of one server, small enough for a test to fill.
struct Budgets {
  std::uint64_t kept_events = kKeptEventBudget;
  std::size_t bodies = kServerBodyBudget;
  std::size_t answers = kServerAnswerBudget;
  std::size_t connection_answers = kConnectionAnswerBudget;
};

// HTTP/2 connections served on sockets the test accepts, so that it can
// close any of them as the connection cap does.
class Server {
 public:
  explicit Server(const Budgets& budgets)
      : store_(budgets.kept_events),
        bodies_(std::make_shared<BodyBudget>(budgets.bodies)),
        answers_(std::make_shared<AnswerBudget>(budgets.answers)),
        connection_answers_(budgets.connection_answers),
        acceptor_(io_, {asio::ip::address_v4::loopback(), 0}),
        port_(acceptor_.local_endpoint().port()) {
    Router router = create_router(store_);
    router.get("/answer", [] {
      HttpResponse response;
      response.body.assign(1024 * 1024, 'x');  // far past what the peer's window lets out
      return response;
    });
    // A handler that ends without ever waiting, held running until the test
    // lets it go: the strand it runs on is taken meanwhile.
    router.get("/held", [this] {
      std::unique_lock lock(held_mutex_);
      held_running_ = true;
      held_changed_.notify_all();
      held_changed_.wait(lock, [this] { return held_released_; });
      return HttpResponse{};
    });
    // Waits until cancelled; then, for `fails_after_cancel`, a failure of
    // its own while it cleans up.
    router.get("/waits", [this]() -> asio::awaitable<Json> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::hours(1));
      waiting_ = true;
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        cancelled_ = true;
        if (fails_after_cancel) throw std::runtime_error("cleaning up failed");
        throw;
      }
      co_return Json::object();
    });
    service_ = std::make_shared<const HttpService>(std::move(router), OriginPolicy::for_port(port_));
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Server() {
    ReleaseHeld();
    CloseAll();
    EXPECT_TRUE(eventually([&] { return ended_ == connections_.size(); }));
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  const SessionStore& store() const { return store_; }
  const BodyBudget& bodies() const { return *bodies_; }
  const AnswerBudget& answers() const { return *answers_; }
  StoredSession& session(const std::string& id) {
    if (!store_.find(id)) store_.put(Session::create(id, "task", "agent", "default"));
    return *store_.find(id);
  }

  // A client whose connection the server serves from here on; the preface
  // counts as read, as the listener hands it over.
  std::unique_ptr<H2Peer> Connect(int receive_buffer = 0) {
    auto peer = std::make_unique<H2Peer>(port_, receive_buffer);
    EXPECT_TRUE(peer->connected());
    // A strand over a type-erased executor, as the listener makes for each connection.
    asio::ip::tcp::socket socket(asio::make_strand(asio::any_io_executor(io_.get_executor())));
    acceptor_.accept(socket);
    const int connection_socket = socket.native_handle();
    auto connection = std::make_shared<Http2Connection>(
        std::move(socket), service_, std::string(testing::kH2ClientPreface), Http2Bounds{}, answers_,
        connection_answers_, bodies_, std::make_shared<ConnectionMarks>());
    // Held weakly, as the listener does once a connection has ended.
    connections_.push_back(connection);
    last_server_socket_ = connection_socket;
    asio::co_spawn(connection->executor(), Http2Connection::run(connection), [this](std::exception_ptr failure) {
      EXPECT_FALSE(failure);
      ++ended_;
    });
    EXPECT_TRUE(peer->Open(false));
    return peer;
  }
  // The cap's road: what HttpServer calls on the connection it closes.
  void CloseAll() {
    for (const auto& weak : connections_) {
      if (auto connection = weak.lock()) Http2Connection::force_close(connection);
    }
  }
  bool AllEnded() const { return ended_ == connections_.size(); }
  bool Waiting() const { return waiting_; }
  bool Cancelled() const { return cancelled_; }
  std::atomic<bool> fails_after_cancel{false};

  // The handler of GET /held: running, and let go.
  bool HeldRunning() {
    std::lock_guard lock(held_mutex_);
    return held_running_;
  }
  void ReleaseHeld() {
    std::lock_guard lock(held_mutex_);
    held_released_ = true;
    held_changed_.notify_all();
  }
  // What `peer` sent has been read off the newest connection's socket: the
  // read's completion waits on the connection's strand.
  bool ReadOff(const H2Peer& peer) {
    int unread = 0;
    return peer.Unsent() == 0 && ::ioctl(last_server_socket_, FIONREAD, &unread) == 0 && unread == 0;
  }

 private:
  SessionStore store_;
  std::shared_ptr<BodyBudget> bodies_;
  std::shared_ptr<AnswerBudget> answers_;
  std::size_t connection_answers_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::shared_ptr<const HttpService> service_;
  std::vector<std::weak_ptr<Http2Connection>> connections_;
  int last_server_socket_ = -1;
  std::atomic<std::size_t> ended_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex held_mutex_;
  std::condition_variable held_changed_;
  bool held_running_ = false;
  bool held_released_ = false;
  std::vector<std::thread> threads_;
};

// A request the test started, by its client and stream.
struct Started {
  H2Peer* peer;
  std::uint32_t stream;
};

using Peers = std::vector<std::unique_ptr<H2Peer>>;

// One kind of wait: the server it needs, what the test holds to keep the
// handlers there, the requests that end up waiting, and how the test sees
// them parked and gone.
struct Wait {
  std::string name;
  Budgets budgets;
  std::function<std::shared_ptr<void>(Server&)> hold;
  std::function<std::vector<Started>(Server&, Peers&)> start;
  std::function<bool(Server&)> parked;
  std::function<bool(Server&)> gone;
};

std::shared_ptr<void> hold_session(Server& server, const std::string& id) {
  return std::make_shared<WriteGuard<Session>>(server.session(id).write_blocking());
}

// Posts `count` events of `arrays` arrays each to session `id`, at most
// `per_connection` on one connection (its flow-control window bounds what
// a client may send unasked).
std::vector<Started> post_events(Server& server, Peers& peers, const std::string& id,
                                 int count, std::size_t arrays, int per_connection) {
  std::vector<Started> started;
  for (int i = 0; i < count; ++i) {
    if (i % per_connection == 0) peers.push_back(server.Connect());
    const auto stream = static_cast<std::uint32_t>(2 * (i % per_connection) + 1);
    EXPECT_TRUE(peers.back()->Post(stream, "/api/v1/ingest/event", event_body(id, arrays)));
    started.push_back({peers.back().get(), stream});
  }
  return started;
}

std::vector<Wait> waits() {
  constexpr int kWaiters = 6;
  std::vector<Wait> all;

  all.push_back({"a session's lock held by the test", {},
                 [](Server& server) { return hold_session(server, "held"); },
                 [](Server& server, Peers& peers) { return post_events(server, peers, "held", kWaiters, 0, 3); },
                 [](Server& server) { return server.session("held").queued() == kWaiters; },
                 [](Server& server) { return server.session("held").queued() == 0; }});

  // The first storer past the budget drops, and waits for the lock of the
  // session that holds the oldest events; the others wait for its news.
  Budgets kept;
  kept.kept_events = 256 * 1024;
  all.push_back({"the kept-memory wait", kept,
                 [](Server& server) {
                   StoredSession& oldest = server.session("oldest");
                   const KeptMemory& memory = server.store().kept_memory();
                   for (auto session = oldest.write_blocking(); memory.held() < memory.budget() - 8 * 1024;) {
                     store_event(*session, AgentEvent(events::ToolCallStart{"root", "Read", empty_arrays(64), kSomeTime}),
                                 std::nullopt);
                   }
                   return hold_session(server, "oldest");
                 },
                 [](Server& server, Peers& peers) { return post_events(server, peers, "w", kWaiters, 2000, 3); },
                 [](Server& server) {
                   return server.session("oldest").queued() == 1 &&
                          server.store().kept_memory().waiting() == kWaiters - 1;
                 },
                 [](Server& server) {
                   return server.session("oldest").queued() == 0 && server.store().kept_memory().waiting() == 0;
                 }});

  // Two whole bodies held by handlers that wait for a lock fill the body
  // budget; the bodies behind them wait for room, their windows closed.
  Budgets bodies;
  bodies.bodies = 2 * event_body("held", 4000).size() + 1000;
  all.push_back({"the body budget", bodies, [](Server& server) { return hold_session(server, "held"); },
                 [](Server& server, Peers& peers) {
                   std::vector<Started> started = post_events(server, peers, "held", 2, 4000, 2);
                   const std::string body = event_body("held", 4000);
                   for (std::uint32_t stream : {5u, 7u}) {
                     EXPECT_TRUE(peers.back()->Post(stream, "/api/v1/ingest/event", body, body.size() / 2));
                     started.push_back({peers.back().get(), stream});
                   }
                   return started;
                 },
                 [](Server& server) {
                   const std::size_t whole = event_body("held", 4000).size();
                   return server.session("held").queued() == 2 && server.bodies().held() == 2 * whole &&
                          server.bodies().waiting() == 2;
                 },
                 [](Server& server) {
                   return server.session("held").queued() == 0 && server.bodies().held() == 0 &&
                          server.bodies().waiting() == 0;
                 }});

  // Answers nobody reads fill the answer budgets while reads of a held
  // session wait for its lock.
  Budgets answers;
  // The unread answer fills its connection's budget to the byte: no budget
  // admits an answer larger than itself.
  answers.answers = 2 * 1024 * 1024;
  answers.connection_answers = 1024 * 1024;
  all.push_back({"the answer budget", answers, [](Server& server) { return hold_session(server, "held"); },
                 [](Server& server, Peers& peers) {
                   peers.push_back(server.Connect(4096));
                   H2Peer& peer = *peers.back();
                   std::vector<Started> started;
                   EXPECT_TRUE(peer.Get(1, "/answer"));
                   started.push_back({&peer, 1});
                   for (std::uint32_t stream = 3; stream < 3 + 2 * kWaiters; stream += 2) {
                     EXPECT_TRUE(peer.Get(stream, "/api/v1/sessions/held"));
                     started.push_back({&peer, stream});
                   }
                   return started;
                 },
                 [](Server& server) {
                   return server.session("held").queued() == kWaiters && server.answers().held() > 0;
                 },
                 [](Server& server) {
                   return server.session("held").queued() == 0 && server.answers().held() == 0;
                 }});
  return all;
}

enum class Road { Reset, ClosedAtCap };

TEST(CancelledWaits, HandlersCancelledWhileTheyWaitEndCleanlyAndTheServerGoesOn) {
  testing::TempHome home;
  // A client's cancel is no failure of the server's: it logs no error.
  testing::LogCapture log(kServerLogTarget);
  for (const Wait& wait : waits()) {
    for (const Road road : {Road::Reset, Road::ClosedAtCap}) {
      const std::string name = wait.name + (road == Road::Reset ? ", streams reset" : ", connections closed at the cap");
      for (int round = 0; round < kRounds; ++round) {
        Server server(wait.budgets);
        std::shared_ptr<void> held = wait.hold(server);
        Peers peers;
        const std::vector<Started> started = wait.start(server, peers);
        ASSERT_TRUE(eventually([&] { return wait.parked(server); })) << name << ": the handlers never waited";
        if (road == Road::Reset) {
          for (const Started& request : started) EXPECT_TRUE(request.peer->Reset(request.stream)) << name;
        } else {
          server.CloseAll();
          EXPECT_TRUE(eventually([&] { return server.AllEnded(); })) << name;
        }
        EXPECT_TRUE(eventually([&] { return wait.gone(server); }))
            << name << ": a cancelled wait stayed (lock queue " << server.session("held").queued() << ", answers "
            << server.answers().held() << ", bodies " << server.bodies().held() << ")";
        held.reset();
        // Served as ever: a fresh post on a connection of its own.
        std::unique_ptr<H2Peer> fresh = server.Connect();
        ASSERT_TRUE(fresh->Post(1, "/api/v1/ingest/event", event_body("fresh")));
        EXPECT_TRUE(fresh->AnsweredOk(1, 5000ms)) << name;
        EXPECT_EQ(log.take_errors_among_others(), std::vector<std::string>{}) << name;
      }
    }
  }
}

// A handler that never waits can still meet its stream's reset or its
// connection's close: they are read while it runs, and take effect as it
// ends, when its coroutine still has a step to go (Asio posts once more a
// coroutine that never left its thread). The reset is read, or the close and
// a second request are taken in, while the handler holds the strand.
TEST(CancelledWaits, AHandlerThatEndsAsItsStreamIsResetOrItsConnectionClosedLeavesNothingBehind) {
  testing::TempHome home;
  for (const Road road : {Road::Reset, Road::ClosedAtCap}) {
    const char* name = road == Road::Reset ? "stream reset" : "connection closed at the cap";
    for (int round = 0; round < kRounds; ++round) {
      Server server({});
      std::unique_ptr<H2Peer> peer = server.Connect();
      // Answered once: what the connection had to say first has gone out.
      ASSERT_TRUE(peer->Get(1, "/api/v1/health")) << name;
      ASSERT_TRUE(peer->AnsweredOk(1, 5000ms)) << name;
      ASSERT_TRUE(peer->Get(3, "/held")) << name;
      ASSERT_TRUE(eventually([&] { return server.HeldRunning(); })) << name;
      if (road == Road::Reset) {
        ASSERT_TRUE(peer->Reset(3)) << name;
        ASSERT_TRUE(eventually([&] { return server.ReadOff(*peer); })) << name;
      } else {
        ASSERT_TRUE(peer->Get(5, "/api/v1/health")) << name;
        ASSERT_TRUE(eventually([&] { return server.ReadOff(*peer); })) << name;
        server.CloseAll();
      }
      server.ReleaseHeld();
      if (road == Road::ClosedAtCap) {
        EXPECT_TRUE(eventually([&] { return server.AllEnded(); })) << name;
      }
      std::unique_ptr<H2Peer> fresh = server.Connect();
      ASSERT_TRUE(fresh->Post(1, "/api/v1/ingest/event", event_body("fresh"))) << name;
      EXPECT_TRUE(fresh->AnsweredOk(1, 5000ms)) << name;
    }
  }
}

// A handler its client cancelled logs no error for the cancellation itself,
// but a failure of its own on the way out is a fault like any other.
TEST(CancelledWaits, AFailureAfterTheCancelIsLoggedTheCancellationItselfIsNot) {
  testing::TempHome home;
  testing::LogCapture log(kServerLogTarget);
  for (const bool fails : {false, true}) {
    const char* name = fails ? "a failure after the cancel" : "the cancellation itself";
    Server server({});
    server.fails_after_cancel = fails;
    std::unique_ptr<H2Peer> peer = server.Connect();
    ASSERT_TRUE(peer->Get(1, "/waits")) << name;
    ASSERT_TRUE(eventually([&] { return server.Waiting(); })) << name;
    ASSERT_TRUE(peer->Reset(1)) << name;
    ASSERT_TRUE(eventually([&] { return server.Cancelled(); })) << name;
    std::vector<std::string> errors;
    if (fails) {
      ASSERT_TRUE(eventually([&] {
        for (std::string& error : log.take_errors_among_others()) errors.push_back(std::move(error));
        return !errors.empty();
      })) << name << ": never logged";
      ASSERT_EQ(errors.size(), 1u) << name;
      EXPECT_NE(errors[0].find("cleaning up failed"), std::string::npos) << errors[0];
      EXPECT_NE(errors[0].find("/waits"), std::string::npos) << errors[0];
    } else {
      // Served as ever once the cancelled handler has ended.
      std::unique_ptr<H2Peer> fresh = server.Connect();
      ASSERT_TRUE(fresh->Get(1, "/api/v1/health")) << name;
      EXPECT_TRUE(fresh->AnsweredOk(1, 5000ms)) << name;
      EXPECT_EQ(log.take_errors_among_others(), std::vector<std::string>{}) << name;
    }
  }
}

}  // namespace
}  // namespace morva::server
