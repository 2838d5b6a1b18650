// Sessions do not wait for each other: while one session's detection pass is
// held up inside a detector, every other request, and readers of that very
// session, go on; a session deleted during its pass stays deleted; many first
// posts of one id at once make one session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/process_event.h"
#include "ingest_server.h"
#include "temp_home.h"

namespace morva::server {
namespace {

using testing::IngestLog;
using testing::IngestServer;

// Long enough for any request that is not stuck; a stuck one fails the test
// instead of hanging it.
constexpr std::chrono::seconds kDeadline{20};

Json envelope(const std::string& session, const std::string& hook) {
  return Json::object({{"sessionId", session},
                       {"hookName", hook},
                       {"agentId", "root"},
                       {"agentClass", "claude-code"},
                       {"toolName", "Bash"},
                       {"payload", Json::object({{"tool_response", "ok"}})}});
}

// A detector that, on its first pass, says so and waits until released; it
// finds one loop on every pass.
class Gate : public Detector {
 public:
  std::string_view name() const override { return "gate"; }
  std::string_view description() const override { return "waits to be released"; }
  std::vector<Detection> detect_signals(std::string_view, const SignalList&) override {
    std::unique_lock lock(mutex_);
    if (!entered_) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    return {testing::loop_finding("held", "Bash")};
  }

  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// One server whose session "A" is ingested on its own thread through a
// registry holding the gate; every other request goes through the route table.
class SessionIsolation : public ::testing::Test {
 protected:
  ~SessionIsolation() override {
    gate_->release();
    if (a_thread_.joinable()) a_thread_.join();
  }

  // Posts a PostToolUse (which always gets a pass) to session `id` and waits
  // until its pass is inside the gate.
  void HoldPass(const std::string& id = "A") {
    auto gate = gate_;
    RuleSetSource rules = [gate](const std::string&, const HarnessConfigHandle&) -> boost::asio::awaitable<HarnessRegistry> {
      HarnessRegistry registry;
      registry.register_detector(gate);
      co_return registry;
    };
    auto state = server_.state();
    std::promise<Json> answer;
    a_answer_ = answer.get_future();
    a_thread_ = std::thread([state, rules, id, answer = std::move(answer)]() mutable {
      const std::string text = testing::run_sync(process_ingest_event(
          state->sessions, state->harness_config, state->ingest_sources, envelope(id, "PostToolUse"), rules));
      answer.set_value(*parse_json(text));
    });
    ASSERT_TRUE(gate_->wait_entered()) << id << "'s pass never reached its detector";
  }

  // The held pass's answer once the gate is open.
  Json ReleasePass() {
    gate_->release();
    EXPECT_EQ(a_answer_.wait_for(kDeadline), std::future_status::ready) << "the held pass did not finish";
    a_thread_.join();
    return a_answer_.get();
  }

  // One request through the route table, started on its own thread and
  // answered later; the fixture opens the gate before it waits for the rest.
  std::future<HttpResponse>& Start(HttpMethod method, const std::string& path, std::string body = "") {
    HttpRequest request = make_request(method, path, std::move(body));
    request.headers.add("Host", "127.0.0.1:3000");
    if (method == HttpMethod::Post) request.headers.add("Content-Type", "application/json");
    return started_.emplace_back(std::async(std::launch::async, [this, request = std::move(request)]() mutable {
      return handle_blocking(server_.service(), std::move(request));
    }));
  }

  // The JSON answer of a started request; one still waiting at the deadline
  // fails the test.
  Json Answer(std::future<HttpResponse>& call, const std::string& path) {
    EXPECT_EQ(call.wait_for(kDeadline), std::future_status::ready) << path << " did not finish";
    const HttpResponse response = call.get();
    EXPECT_EQ(response.status, 200) << path << " " << response.body;
    return parse_json(response.body).value_or(Json());
  }

  // Waits until `count` acquisitions queue for session `id`'s lock.
  bool WaitQueued(const std::string& id, std::size_t count) {
    const SessionHandle session = server_.state()->sessions.find(id);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (session->queued() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The answer of one request through the route table, on its own thread; a
  // request still waiting at the deadline fails the test.
  HttpResponse Call(HttpMethod method, const std::string& path, std::string body = "") {
    std::future<HttpResponse>& call = Start(method, path, std::move(body));
    if (call.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << http_method_text(method) << " " << path << " waited for another session's pass";
      gate_->release();
    }
    return call.get();
  }

  Json CallJson(HttpMethod method, const std::string& path, std::string body = "") {
    const HttpResponse response = Call(method, path, std::move(body));
    EXPECT_EQ(response.status, 200) << path << " " << response.body;
    return *parse_json(response.body);
  }

  testing::TempHome home_;
  IngestServer server_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::thread a_thread_;
  std::future<Json> a_answer_;
  // Destroyed, so waited for, after the destructor has opened the gate.
  std::deque<std::future<HttpResponse>> started_;
};

TEST_F(SessionIsolation, EveryOtherRequestAnswersWhileOneSessionsDetectorIsHeld) {
  server_.Event(envelope("B", "PreToolUse"));
  HoldPass();

  // B is read, listed, counted and written to without waiting for A.
  EXPECT_EQ(CallJson(HttpMethod::Get, "/api/v1/sessions/B")["id"], "B");
  const Json list = CallJson(HttpMethod::Get, "/api/v1/sessions");
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(CallJson(HttpMethod::Get, "/api/v1/ingest/status")["totalSessions"], 2);
  const Json posted = CallJson(HttpMethod::Post, "/api/v1/ingest/event", to_json_compact(envelope("B", "PostToolUse")));
  EXPECT_FALSE(posted["pipeline"]["health"].is_null());
  // A itself is read while its detectors run: the event is stored, the
  // pass's findings are not yet.
  const Json a_during = CallJson(HttpMethod::Get, "/api/v1/sessions/A");
  EXPECT_EQ(a_during["event_count"], 1);
  EXPECT_EQ(a_during["pipeline"]["total_detections"], 0);

  const Json a = ReleasePass();
  ASSERT_EQ(a["pipeline"]["detections"].size(), 1u) << a;
  EXPECT_EQ(a["pipeline"]["detections"][0]["category"], "loop");
  EXPECT_FALSE(a["pipeline"]["health"].is_null());
  EXPECT_EQ(CallJson(HttpMethod::Get, "/api/v1/sessions/A")["pipeline"]["total_detections"], 1);
  server_.WithSession("B", [](const Session* b) {
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->event_count, 2u);
  });
}

// A listing waits for a session whose lock is slow to come (its pass reads
// it, an event to it is queued behind the pass) and holds no other session
// meanwhile: posts to and reads of the others go on. The other session's id
// sorts before the held one's, so a listing that took every session's lock in
// id order and kept them would hold it while it waited.
TEST_F(SessionIsolation, ListingsWaitingForOneSessionHoldUpNoOther) {
  server_.Event(envelope("B", "PreToolUse"));
  HoldPass("slow");
  std::future<HttpResponse>& queued_event =
      Start(HttpMethod::Post, "/api/v1/ingest/event", to_json_compact(envelope("slow", "PostToolUse")));
  EXPECT_TRUE(WaitQueued("slow", 1)) << "the event to the held session never queued for its lock";
  const std::vector<std::string> listings = {"/api/v1/sessions", "/api/v1/ingest/status", "/api/v1/agents/status",
                                             "/api/v1/analytics/overview", "/api/v1/meta/weaknesses"};
  std::vector<std::future<HttpResponse>*> listed;
  for (const std::string& path : listings) listed.push_back(&Start(HttpMethod::Get, path));
  EXPECT_TRUE(WaitQueued("slow", 1 + listings.size())) << "the listings never reached the held session";

  const Json posted = CallJson(HttpMethod::Post, "/api/v1/ingest/event", to_json_compact(envelope("B", "PostToolUse")));
  EXPECT_FALSE(posted["pipeline"]["health"].is_null());
  EXPECT_EQ(CallJson(HttpMethod::Get, "/api/v1/sessions/B")["event_count"], 2);
  EXPECT_EQ(listed[0]->wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the list went past the held session's lock";

  EXPECT_EQ(ReleasePass()["pipeline"]["detections"].size(), 1u);
  EXPECT_TRUE(Answer(queued_event, "the queued event").contains("pipeline"));
  const Json list = Answer(*listed[0], listings[0]);
  EXPECT_EQ(list["total"], 2);
  std::vector<std::string> ids;
  for (const Json& row : list["sessions"]) ids.push_back(row["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "slow"}));
  EXPECT_EQ(Answer(*listed[1], listings[1])["totalSessions"], 2);
  const Json agents = Answer(*listed[2], listings[2])["agents"];
  EXPECT_TRUE(std::any_of(agents.begin(), agents.end(), [](const Json& row) {
    return row["agent_type"] == "claude-code" && row["session_count"] == 2;
  })) << agents;
  EXPECT_EQ(Answer(*listed[3], listings[3])["total_sessions"], 2);
  EXPECT_EQ(Answer(*listed[4], listings[4])["session_count"], 2);
}

TEST_F(SessionIsolation, ASessionDeletedDuringItsPassStaysDeleted) {
  HoldPass();
  EXPECT_EQ(CallJson(HttpMethod::Delete, "/api/v1/sessions/A"), Json::object({{"deleted", "A"}}));
  EXPECT_EQ(CallJson(HttpMethod::Get, "/api/v1/sessions/A")["error"], "session not found");

  const Json a = ReleasePass();
  // The pass's finding is answered, but nothing of it reaches a session.
  EXPECT_EQ(a["pipeline"]["detections"].size(), 1u) << a;
  EXPECT_TRUE(a["pipeline"]["health"].is_null());
  EXPECT_EQ(server_.SessionCount(), 0u);
  EXPECT_EQ(CallJson(HttpMethod::Get, "/api/v1/sessions/A")["error"], "session not found");
  EXPECT_EQ(CallJson(HttpMethod::Get, "/api/v1/sessions")["total"], 0);
}

// Every post runs a pass, so the store and record steps of many requests
// interleave on the one session.
TEST(SessionCreation, TwoHundredConcurrentFirstPostsMakeOneSessionAndOneLogLine) {
  constexpr int kPosts = 200;
  IngestServer server;
  IngestLog log;
  std::vector<HttpRequest> requests;
  for (int i = 0; i < kPosts; ++i) {
    requests.push_back(server.Request("/api/v1/ingest/event", to_json_compact(envelope("one", "PostToolUse"))));
  }
  for (const HttpResponse& response : server.PostAll(std::move(requests), 8)) EXPECT_EQ(response.status, 200);
  EXPECT_EQ(server.SessionCount(), 1u);
  server.WithSession("one", [](const Session* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->event_count, static_cast<std::uint64_t>(kPosts));
    EXPECT_EQ(s->events.size(), static_cast<std::size_t>(kPosts));
  });
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Auto-created session from ingest event session_id=one agent_class=claude-code"});
}

}  // namespace
}  // namespace morva::server
