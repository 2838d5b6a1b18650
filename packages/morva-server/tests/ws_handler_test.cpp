// The WebSocket protocol task over a scripted connection, in process: what
// each client item gets in each state, event forwarding, lag, the end of a
// session, failed sends and the server's stop. The loop is single-threaded
// and run until idle, so every step is deterministic.
#include "ws/handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channels/async.h"
#include "stream_test_support.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
using testing::numbered;
using testing::StoreWithSessions;
using testing::unwritable;
using Kind = ClientItem::Kind;

// Longer than any test: the subscription limit has a test of its own.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(1);

// Stands in for the WebSocket connection. Items a test pushes into incoming() are what the handler
// task reads. Texts it sends land in `sent`, and a close lands in `closed_with`. Hold and Release
// keep sends pending, so events pile up behind a send that is in flight.
class FakeConnection final : public WsConnection {
 public:
  explicit FakeConnection(asio::io_context& io) : gate_(std::make_shared<Notifier>(io.get_executor())) {}

  ClientQueue& incoming() override { return queue_; }

  // Each wake makes the send re-check held_, so only Release lets it go on. After FailSends, every
  // later send reports false and records nothing.
  asio::awaitable<bool> send_text(std::string text) override {
    while (held_) co_await gate_->wait();
    if (fail_sends_) co_return false;
    sent.push_back(std::move(text));
    co_return true;
  }

  // Only the last code is kept, and closing never fails.
  asio::awaitable<void> close(std::uint16_t code) override {
    closed_with = code;
    co_return;
  }

  void Hold() { held_ = true; }
  // held_ is cleared before the wake, so a resumed send sees it false when it re-checks.
  void Release() {
    held_ = false;
    gate_->wake();
  }
  void FailSends() { fail_sends_ = true; }

  std::vector<std::string> sent;
  std::optional<std::uint16_t> closed_with;

 private:
  ClientQueue queue_;
  std::shared_ptr<Notifier> gate_;
  bool held_ = false;
  bool fail_sends_ = false;
};

// Each test gets one handler task over sessions "s" and "other". The completion handler marks the
// end and rethrows any exception from the task out of poll, which fails the test.
class WsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions_.create("s");
    sessions_.create("other");
    // Settling after the spawn lets the task reach its first wait before any test pushes an item.
    asio::co_spawn(io_, handle_socket(connection_, sessions_.store, kNoLimit), [this](std::exception_ptr failure) {
      ended_ = true;
      if (failure) std::rethrow_exception(failure);
    });
    Settle();
  }

  // Runs the loop until nothing is left to do.
  void Settle() {
    // poll runs ready handlers without blocking. Each handler may make others ready, so the loop
    // repeats until a pass runs none. restart is then needed because a context that ran out of
    // work stays stopped, and later polls would return 0.
    while (io_.poll() > 0) {
    }
    io_.restart();
  }

  void Send(Kind kind, std::string text = {}) {
    connection_.incoming().push({kind, std::move(text)});
    Settle();
  }
  void Text(std::string text) { Send(Kind::Text, std::move(text)); }
  // Sends a subscribe request for `id`, which is "s" unless given.
  void Subscribe(const std::string& id = "s") { Text(R"({"action":"subscribe","session_id":")" + id + "\"}"); }

  // What was sent since the last call.
  std::vector<std::string> Sent() {
    // A moved-from vector is valid but unspecified, so clear() makes sure the next call starts
    // empty.
    auto out = std::move(connection_.sent);
    connection_.sent.clear();
    return out;
  }

  static std::string event_text(std::uint64_t n) { return numbered(n).to_text(); }

  asio::io_context io_;
  StoreWithSessions sessions_;
  // Declared after io_, so the connection's gate is built on a context that already exists.
  FakeConnection connection_{io_};
  bool ended_ = false;
};

// The reply to JSON that is not a valid subscribe request while the task waits for a subscription.
const std::string kError = R"({"event":"error","message":"send action:subscribe with session_id"})";
const std::string kSubscribed = R"({"event":"subscribed","session_id":"s"})";
const std::string kNotFound = R"({"event":"error","message":"session not found"})";

// One table case. `replies` is the exact list of texts sent in answer to the row's item, and
// `ends` says whether the task has finished by then.
struct Row {
  std::string name;
  bool subscribed_first;  // the row's item comes while forwarding
  Kind kind;
  std::string text;
  std::vector<std::string> replies;
  bool ends;
  std::optional<std::uint16_t> close_code;  // with `ends`: the close sent, if any
};

TEST(WsHandlerTable, EachClientItemInEachState) {
  // 300 nested arrays. The table expects no reply to this, the same as for other invalid JSON.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::vector<Row> rows = {
      // Waiting for a subscription.
      {"not JSON", false, Kind::Text, "{nope", {}, false, {}},
      {"nesting beyond the bound is invalid JSON", false, Kind::Text, deep, {}, false, {}},
      {"an array document", false, Kind::Text, R"(["subscribe","s"])", {kError}, false, {}},
      {"a scalar document", false, Kind::Text, "42", {kError}, false, {}},
      {"action in another case", false, Kind::Text, R"({"action":"Subscribe","session_id":"s"})", {kError}, false, {}},
      {"action with a blank", false, Kind::Text, R"({"action":"subscribe ","session_id":"s"})", {kError}, false, {}},
      {"no session_id", false, Kind::Text, R"({"action":"subscribe"})", {kError}, false, {}},
      {"a number as session_id", false, Kind::Text, R"({"action":"subscribe","session_id":5})", {kError}, false, {}},
      {"unsubscribe while waiting", false, Kind::Text, R"({"action":"unsubscribe"})", {kError}, false, {}},
      {"pause while waiting", false, Kind::Text, R"({"action":"pause"})", {kError}, false, {}},
      {"binary while waiting", false, Kind::Binary, "", {}, false, {}},
      {"ping while waiting", false, Kind::Ping, "", {}, false, {}},
      {"pong while waiting", false, Kind::Pong, "", {}, false, {}},
      {"close while waiting", false, Kind::Close, "", {}, false, {}},
      {"the end while waiting", false, Kind::Gone, "", {}, true, {}},
      {"an unknown session", false, Kind::Text, R"({"action":"subscribe","session_id":"nobody"})", {kNotFound},
       true, kCloseNormal},
      {"a known session", false, Kind::Text, R"({"action":"subscribe","session_id":"s"})", {kSubscribed}, false,
       {}},
      // Forwarding.
      {"not JSON while forwarding", true, Kind::Text, "{nope", {}, false, {}},
      {"a second subscribe", true, Kind::Text, R"({"action":"subscribe","session_id":"other"})", {}, false, {}},
      {"pause", true, Kind::Text, R"({"action":"pause"})", {}, false, {}},
      {"resume", true, Kind::Text, R"({"action":"resume"})", {}, false, {}},
      {"another action", true, Kind::Text, R"({"action":"Pause"})", {}, false, {}},
      {"unsubscribe", true, Kind::Text, R"({"action":"unsubscribe"})", {}, true, kCloseNormal},
      {"binary while forwarding", true, Kind::Binary, "", {}, true, kCloseNormal},
      // A client's keep-alive: the WebSocket side answers the ping itself.
      {"ping while forwarding", true, Kind::Ping, "", {}, false, {}},
      {"pong while forwarding", true, Kind::Pong, "", {}, false, {}},
      {"close while forwarding", true, Kind::Close, "", {}, true, kCloseNormal},
      {"the end while forwarding", true, Kind::Gone, "", {}, true, {}},
  };
  // Each row gets its own loop, store, connection and task, so no row's state carries into the
  // next. Exceptions from the task are ignored here.
  for (const Row& row : rows) {
    asio::io_context io;
    StoreWithSessions sessions;
    sessions.create("s");
    sessions.create("other");
    FakeConnection connection(io);
    bool ended = false;
    asio::co_spawn(io, handle_socket(connection, sessions.store, kNoLimit), [&](std::exception_ptr) { ended = true; });
    auto settle = [&] {
      while (io.poll() > 0) {
      }
      io.restart();
    };
    settle();
    // Forwarding rows subscribe first and clear that reply, so `sent` then holds only the answer
    // to the row's item.
    if (row.subscribed_first) {
      connection.incoming().push({Kind::Text, R"({"action":"subscribe","session_id":"s"})"});
      settle();
      ASSERT_EQ(connection.sent, std::vector<std::string>{kSubscribed}) << row.name;
      connection.sent.clear();
    }
    connection.incoming().push({row.kind, row.text});
    settle();
    EXPECT_EQ(connection.sent, row.replies) << row.name;
    EXPECT_EQ(ended, row.ends) << row.name;
    EXPECT_EQ(connection.closed_with, row.close_code) << row.name;
    if (!row.ends) {
      // Still serving: a later valid request works, events still flow to "s".
      connection.sent.clear();
      // Rows still waiting need a subscription now. "a known session" is left out because its own
      // item already subscribed.
      if (!row.subscribed_first && row.name != "a known session") {
        connection.incoming().push({Kind::Text, R"({"action":"subscribe","session_id":"s"})"});
        settle();
        EXPECT_EQ(connection.sent, std::vector<std::string>{kSubscribed}) << row.name;
        connection.sent.clear();
      }
      // The event for "other" must not reach this client, so only event 1 of "s" is expected.
      sessions.publish("other", 9, 9);
      sessions.publish("s", 1, 1);
      settle();
      EXPECT_EQ(connection.sent, std::vector<std::string>{numbered(1).to_text()}) << row.name;
    }
  }
}

// An event that cannot be written goes out as an empty text in its place, and the task keeps
// forwarding after it.
TEST_F(WsHandlerTest, EventsInOrderAnUnwritableOneAsEmptyText) {
  Subscribe();
  EXPECT_EQ(Sent(), std::vector<std::string>{kSubscribed});
  sessions_.publish("s", 1, 2);
  sessions_.publish("s", unwritable());
  sessions_.publish("s", 3, 3);
  Settle();
  EXPECT_EQ(Sent(), (std::vector<std::string>{event_text(1), event_text(2), "", event_text(3)}));
  EXPECT_FALSE(ended_);
}

// Event 1 comes before the subscription and is dropped. Only the reply and event 2 follow.
TEST_F(WsHandlerTest, EventsPublishedBeforeTheSubscriptionAreNotSent) {
  sessions_.publish("s", 1, 1);
  Subscribe();
  sessions_.publish("s", 2, 2);
  Settle();
  EXPECT_EQ(Sent(), (std::vector<std::string>{kSubscribed, event_text(2)}));
}

// While the subscribed reply is held, 300 events are published. The expectation implies that
// events 45 through 300 are kept, which is 256 events. The oldest 44 are reported in one lagged
// message before the kept events go out.
TEST_F(WsHandlerTest, ASlowClientLearnsHowManyItMissedThenGetsTheHeldEvents) {
  connection_.Hold();  // the subscribed reply does not go out yet
  Subscribe();
  sessions_.publish("s", 1, 300);
  connection_.Release();
  Settle();
  std::vector<std::string> expected{kSubscribed, R"({"event":"lagged","skipped":44})"};
  for (int n = 45; n <= 300; ++n) expected.push_back(event_text(n));
  EXPECT_EQ(Sent(), expected);
  EXPECT_FALSE(ended_);
}

// Events published before the session is erased or replaced are still delivered. After them comes
// a normal close.
TEST_F(WsHandlerTest, DeletionOrReplacementSendsTheHeldEventsThenCloses) {
  for (bool replace : {false, true}) {
    asio::io_context io;
    StoreWithSessions sessions;
    sessions.create("s");
    FakeConnection connection(io);
    bool ended = false;
    asio::co_spawn(io, handle_socket(connection, sessions.store, kNoLimit), [&](std::exception_ptr) { ended = true; });
    connection.incoming().push({Kind::Text, R"({"action":"subscribe","session_id":"s"})"});
    io.poll();
    io.restart();
    // Holding sends here makes the session end while events 1 and 2 are still waiting to go out.
    connection.Hold();
    sessions.publish("s", 1, 2);
    if (replace) {
      sessions.replace("s");
    } else {
      sessions.erase("s");
    }
    connection.Release();
    while (io.poll() > 0) {
    }
    EXPECT_EQ(connection.sent, (std::vector<std::string>{kSubscribed, event_text(1), event_text(2)}))
        << (replace ? "replace" : "delete");
    EXPECT_TRUE(ended);
    EXPECT_EQ(connection.closed_with, kCloseNormal);
  }
}

// No close code is checked: a failed send is enough to end the task.
TEST_F(WsHandlerTest, AFailedEventSendEndsTheTask) {
  Subscribe();
  connection_.FailSends();
  sessions_.publish("s", 1, 1);
  Settle();
  EXPECT_TRUE(ended_);
}

// The first half stops the fixture's task while it still waits for a subscription. The second half
// stops a task that is forwarding.
TEST_F(WsHandlerTest, TheServerStopClosesWithGoingAwayInEitherState) {
  connection_.incoming().request_stop();
  Settle();
  EXPECT_TRUE(ended_);
  EXPECT_EQ(connection_.closed_with, kCloseGoingAway);

  asio::io_context io;
  FakeConnection forwarding(io);
  bool ended = false;
  // Runs on its own loop but shares the fixture's store, whose session "s" is still there.
  asio::co_spawn(io, handle_socket(forwarding, sessions_.store, kNoLimit), [&](std::exception_ptr) { ended = true; });
  forwarding.incoming().push({Kind::Text, R"({"action":"subscribe","session_id":"s"})"});
  io.poll();
  io.restart();
  forwarding.Hold();
  sessions_.publish("s", 1, 1);
  while (io.poll() > 0) {
  }
  io.restart();
  // The stop is requested while event 1's send is held. Releasing the send lets it finish, so
  // event 1 appears before the going-away close.
  forwarding.incoming().request_stop();
  forwarding.Release();  // the send in progress completes first
  while (io.poll() > 0) {
  }
  EXPECT_EQ(forwarding.sent, (std::vector<std::string>{kSubscribed, event_text(1)}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(forwarding.closed_with, kCloseGoingAway);
}

// ws_upgrade answers with 101 and an upgrade only for a valid GET. Malformed requests get 400 with
// a fixed error body. A request with another version gets 426, advertising version 13.
TEST(WsUpgradeTest, RefusalsAndTheSwitch) {
  struct Case {
    std::string name;
    HttpMethod method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<std::pair<std::string, std::string>> good = {
      {"Connection", "keep-alive, Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Version", "13"}};
  // `without` copies the good headers and drops every one whose name matches exactly. `with` then
  // replaces a header by dropping it and appending the new value.
  auto without = [&](std::string_view name) {
    auto copy = good;
    std::erase_if(copy, [&](const auto& field) { return field.first == name; });
    return copy;
  };
  auto with = [&](std::string name, std::string value) {
    auto copy = without(name);
    copy.emplace_back(std::move(name), std::move(value));
    return copy;
  };
  const std::vector<Case> cases = {
      {"valid", HttpMethod::Get, good, 101},
      {"HEAD", HttpMethod::Head, good, 400},
      {"no Connection: upgrade", HttpMethod::Get, with("Connection", "keep-alive"), 400},
      {"no Upgrade", HttpMethod::Get, without("Upgrade"), 400},
      {"another protocol", HttpMethod::Get, with("Upgrade", "h2c"), 400},
      {"no key", HttpMethod::Get, without("Sec-WebSocket-Key"), 400},
      {"a key of the wrong size", HttpMethod::Get, with("Sec-WebSocket-Key", "c2hvcnQ="), 400},
      {"no version", HttpMethod::Get, without("Sec-WebSocket-Version"), 400},
      {"another version", HttpMethod::Get, with("Sec-WebSocket-Version", "8"), 426},
  };
  for (const Case& c : cases) {
    UpgradeRequest request{c.method, {}};
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    // An empty store is enough, since these answers are checked against the request alone.
    HttpResponse response = ws_upgrade(SessionStore(), request);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.upgrade != nullptr, c.status == 101) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(response.body, R"({"error":"invalid websocket upgrade"})") << c.name;
    }
    if (c.status == 426) {
      ASSERT_NE(response.headers.find("sec-websocket-version"), nullptr) << c.name;
      EXPECT_EQ(*response.headers.find("sec-websocket-version"), "13");
    }
  }
}

}  // namespace
}  // namespace morva::server
