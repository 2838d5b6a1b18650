// A batch is applied whole before its answer goes, and never waits for its
// client: an answer larger than what a batch holds in memory comes from a
// file, byte for byte the answer built whole, with its length; its disk gives
// way to a batch that needs it when its client takes nothing; a batch runs
// in its turn, is not begun when its client left before it, and none begins
// once the server stops.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/lane_threads.h"
#include "ingest/batch.h"
#include "ingest_server.h"

namespace morva::server {
namespace {

using testing::IngestServer;

constexpr int kReads = 60;

// Reads of files that do not exist, whose passes quote every kept reference
// again, among hooks that give no event (a Notification without text) and
// hooks that always run a pass.
Json findings_batch(const std::string& session) {
  Json events = Json::array();
  for (int i = 0; i < kReads; ++i) {
    events.push_back(Json::object({{"sessionId", session},
                                   {"hookName", "PreToolUse"},
                                   {"toolName", "Read"},
                                   {"payload", {{"tool_input", {{"file_path", "/no/such/" + std::to_string(i)}}}}}}));
    if (i % 10 == 0) events.push_back(Json::object({{"sessionId", session}, {"hookName", "Notification"}}));
    if (i % 15 == 0) events.push_back(Json::object({{"sessionId", session}, {"hookName", "PostToolUse"}}));
  }
  return Json::object({{"agentClass", "claude-code"}, {"events", std::move(events)}});
}

// One batch run on a private loop, its answer's frames pulled by hand.
class BatchRunner {
 public:
  BatchRunner(IngestServer& server, std::size_t held_bytes, Json body = findings_batch("s"),
              std::shared_ptr<BatchRuns> runs = nullptr, std::function<bool()> client_left = {}) {
    const auto& state = server.state();
    boost::asio::co_spawn(
        io_,
        [&, held_bytes, body = std::move(body), runs = std::move(runs),
         client_left = std::move(client_left)]() mutable -> boost::asio::awaitable<void> {
          reply_.emplace(co_await ingest_batch_json(state->sessions, state->harness_config, state->ingest_sources,
                                                    std::move(body), enabled_rules, held_bytes, std::move(runs),
                                                    std::move(client_left)));
        },
        boost::asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr error) {
          handler_failed_ = static_cast<bool>(error);
          handler_ended_ = true;
        }));
  }
  ~BatchRunner() { EXPECT_FALSE(handler_failed_ && !cancelled_); }

  // Runs the batch as far as it goes without waiting.
  void run_ready() {
    io_.restart();
    io_.poll();
  }
  // Runs one handler that is ready; false when none was.
  bool step() {
    io_.restart();
    return io_.poll_one() > 0;
  }
  // The request goes before its answer, as a reset stream's handler does:
  // cancelled where it waits.
  void cancel() {
    cancelled_ = true;
    cancel_.emit(boost::asio::cancellation_type::terminal);
  }
  bool handler_ended() const { return handler_ended_; }

  // Runs the batch until its handler answered.
  HttpResponse answer() {
    while (!reply_ && io_.run_one() > 0) {
    }
    EXPECT_TRUE(reply_ && reply_->ok());
    return reply_ && reply_->ok() ? std::move(reply_->value()) : HttpResponse{};
  }
  // The same while the batch runs on another thread: the loop waits for
  // what that thread posts to it, up to a bound only a lost post reaches.
  HttpResponse answer_from_elsewhere() {
    auto busy = boost::asio::make_work_guard(io_);
    while (!reply_ && io_.run_one_for(std::chrono::seconds(30)) > 0) {
    }
    busy.reset();
    return answer();
  }
  // Whether the handler answered by now, and with what status.
  bool answered() const { return reply_.has_value(); }
  int status() const { return !reply_ ? 0 : reply_->ok() ? reply_->value().status : reply_->error().status; }

  struct Taken {
    std::string text;
    bool cut = false;
  };
  // Pulls the body as a client that keeps up, running the batch whenever
  // the body waits for it.
  Taken take(StreamBody& body) {
    return pull(body, [this] {
      if (io_.run_one() > 0) return true;
      ADD_FAILURE() << "the body waits with nothing left to run";
      return false;
    });
  }
  // Runs whatever of the batch is left.
  void finish() {
    io_.restart();
    io_.run();
  }

 private:
  // Pulls `body` as a transport does, its client's progress moved as it
  // takes and as it waits for the server; `run_pending` when the body
  // waits, `before_each` before every pull.
  Taken pull(StreamBody& body, const std::function<bool()>& run_pending,
             const std::function<void()>& before_each = [] {}) {
    Taken taken;
    std::optional<StreamBody::Clock::time_point> waiting_since;
    for (;;) {
      before_each();
      BodyPoll next = body.poll(StreamBody::Clock::now());
      if (waiting_since && next.kind != BodyPoll::Kind::Pending) {
        body.progress()->server_waited(StreamBody::Clock::now() - *waiting_since);
        waiting_since.reset();
      }
      if (next.kind == BodyPoll::Kind::Frame) {
        taken.text += next.frame.text();
        body.progress()->took(next.frame.size());
      } else if (next.kind == BodyPoll::Kind::Abort) {
        taken.cut = true;
        return taken;
      } else if (next.kind == BodyPoll::Kind::End) {
        return taken;
      } else {
        if (!waiting_since) waiting_since = StreamBody::Clock::now();
        if (!run_pending()) return taken;
      }
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::cancellation_signal cancel_;
  std::optional<Reply<HttpResponse>> reply_;
  bool handler_ended_ = false;
  bool handler_failed_ = false;
  bool cancelled_ = false;
};

std::uint64_t events_of(IngestServer& server, const std::string& id = "s") {
  std::uint64_t count = 0;
  server.WithSession(id, [&](const Session* s) { count = s ? s->event_count : 0; });
  return count;
}

constexpr std::uint64_t kEvents = kReads + 4;  // the Notifications without text give none

// A bound far past any answer below: the answer is held whole.
constexpr std::size_t kHeldWhole = 64 * 1024 * 1024;

// The batch answered whole, as every batch below the bound is.
std::string whole_answer() {
  IngestServer server;
  BatchRunner runner(server, kHeldWhole);
  HttpResponse answer = runner.answer();
  EXPECT_EQ(answer.stream, nullptr);
  return answer.body;
}

// A disk budget whose holders are judged two minutes from now: a client
// that has taken nothing by then gives way.
std::shared_ptr<AnswerBudget> disk_judged_later(std::size_t limit) {
  return std::make_shared<AnswerBudget>(limit, [] { return TakeProgress::Clock::now() + std::chrono::minutes(2); });
}

TEST(BatchAnswer, ALargeAnswerComesWholeWithItsLengthOnlyOnceEveryElementIsApplied) {
  const std::string expected = whole_answer();
  ASSERT_GT(expected.size(), 64u * 1024);
  const Json parsed = testing::parse_or_fail(expected);
  ASSERT_EQ(parsed["eventsReceived"], kReads + 6 + 4);
  ASSERT_EQ(parsed["eventsIngested"], kEvents);

  struct Case {
    const char* name;
    std::size_t held_bytes;
  } const cases[] = {
      {"held to a few elements", 16 * 1024},
      {"held to less than one element", 1},
  };
  for (const Case& c : cases) {
    IngestServer server;
    auto runs = std::make_shared<BatchRuns>(1);
    BatchRunner runner(server, c.held_bytes, findings_batch("s"), runs);
    HttpResponse answer = runner.answer();
    // Before a byte of the answer: its client may read only the head.
    EXPECT_EQ(events_of(server), kEvents) << c.name;
    EXPECT_EQ(runs->running(), 0u) << c.name;
    ASSERT_NE(answer.stream, nullptr) << c.name;
    EXPECT_TRUE(answer.stream->finite()) << c.name;
    const std::string* length = answer.headers.find("content-length");
    ASSERT_NE(length, nullptr) << c.name;
    EXPECT_EQ(*length, std::to_string(expected.size())) << c.name;
    EXPECT_GT(runs->answer_disk()->held(), 0u) << c.name;
    const BatchRunner::Taken taken = runner.take(*answer.stream);
    EXPECT_FALSE(taken.cut) << c.name;
    EXPECT_TRUE(taken.text == expected) << c.name << ": " << taken.text.size() << " bytes of " << expected.size();
    EXPECT_EQ(runs->answer_disk()->held(), 0u) << c.name << ": the file's disk goes back once it is read";
  }
}

// The answers' files hold the whole disk budget. A batch that needs more
// ends the answer whose client takes nothing (it ends cut, its disk given
// back at once); where the client of the answer holding it takes, the batch
// is applied whole all the same and its own answer ends cut.
TEST(BatchAnswer, DiskHeldByAClientThatTakesNothingGoesToTheBatchThatNeedsIt) {
  struct Case {
    const char* name;
    bool first_takes;
  } const cases[] = {{"the first client takes nothing", false}, {"the first client takes", true}};
  for (const Case& c : cases) {
    IngestServer server;
    auto disk = c.first_takes ? std::make_shared<AnswerBudget>(1) : disk_judged_later(1);
    auto runs = std::make_shared<BatchRuns>(1, disk);
    BatchRunner first(server, 1, findings_batch("first"), runs);
    HttpResponse first_answer = first.answer();
    ASSERT_NE(first_answer.stream, nullptr) << c.name;
    const std::size_t held = disk->held();
    ASSERT_GT(held, 0u) << c.name;

    BatchRunner second(server, 1, findings_batch("second"), runs);
    HttpResponse second_answer = second.answer();
    EXPECT_EQ(events_of(server, "second"), kEvents) << c.name;
    ASSERT_NE(second_answer.stream, nullptr) << c.name;
    const BatchRunner::Taken first_taken = first.take(*first_answer.stream);
    const BatchRunner::Taken second_taken = second.take(*second_answer.stream);
    EXPECT_EQ(first_taken.cut, !c.first_takes) << c.name;
    EXPECT_EQ(second_taken.cut, c.first_takes) << c.name;
    const BatchRunner::Taken& whole = c.first_takes ? first_taken : second_taken;
    EXPECT_EQ(testing::parse_or_fail(whole.text)["eventsIngested"], kEvents) << c.name;
    EXPECT_EQ(disk->held(), 0u) << c.name;
  }
}

// The request that posted the batch goes before its answer (its stream
// reset, its connection closed) while the batch waits for a session's lock:
// the batch was begun and runs to its end, its answer dropped.
TEST(BatchAnswer, ABatchWhoseRequestWentIsAppliedWhole) {
  struct Case {
    const char* name;
    std::size_t held_bytes;
  } const cases[] = {
      {"an answer held whole", kHeldWhole},
      {"an answer that spills", 16 * 1024},
  };
  for (const Case& c : cases) {
    IngestServer server;
    server.state()->sessions.put(Session::create("held", "", "solo", "solo"));
    Json body = findings_batch("s");
    body["events"].insert(body["events"].begin() + 1,
                          Json::object({{"sessionId", "held"}, {"hookName", "PreToolUse"}, {"toolName", "Read"}}));
    BatchRunner runner(server, c.held_bytes, std::move(body));
    {
      auto held = server.state()->sessions.find("held")->write_blocking();
      runner.run_ready();
      ASSERT_EQ(events_of(server), 1u) << c.name << ": the batch waits for the held session";
      runner.cancel();
      runner.run_ready();
    }
    runner.finish();
    EXPECT_TRUE(runner.handler_ended()) << c.name;
    EXPECT_EQ(events_of(server), kEvents) << c.name;
    server.WithSession("held", [&](const Session* held) { EXPECT_EQ(held->event_count, 1u) << c.name; });
  }
}

// One turn, held by a batch that waits for a session's lock; a second batch
// waits for its turn. What becomes of the second: applied after the first,
// not begun when its client left meanwhile, refused once the server stops.
TEST(BatchTurns, ABatchWaitsItsTurnAndIsNotBegunWhenItsClientLeftOrTheServerStops) {
  enum class Meanwhile { Nothing, ClientLeft, ServerStops };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    int status;
    std::uint64_t second_events;
  } const cases[] = {
      {"its turn comes", Meanwhile::Nothing, 200, kEvents},
      {"its client left", Meanwhile::ClientLeft, 503, 0},
      {"the server stops", Meanwhile::ServerStops, 503, 0},
  };
  for (const Case& c : cases) {
    IngestServer server;
    server.state()->sessions.put(Session::create("held", "", "solo", "solo"));
    auto runs = std::make_shared<BatchRuns>(1);
    Json body = findings_batch("first");
    body["events"].insert(body["events"].begin() + 1,
                          Json::object({{"sessionId", "held"}, {"hookName", "PreToolUse"}, {"toolName", "Read"}}));
    auto left = std::make_shared<std::atomic<bool>>(false);
    std::optional<BatchRunner> first;
    std::optional<BatchRunner> second;
    {
      auto held = server.state()->sessions.find("held")->write_blocking();
      first.emplace(server, kBatchAnswerHeldBytes, std::move(body), runs);
      first->run_ready();
      second.emplace(server, kBatchAnswerHeldBytes, findings_batch("second"), runs, [left] { return left->load(); });
      second->run_ready();
      ASSERT_EQ(runs->running(), 1u) << c.name;
      ASSERT_EQ(runs->waiting(), 1u) << c.name;
      if (c.meanwhile == Meanwhile::ClientLeft) left->store(true);
      if (c.meanwhile == Meanwhile::ServerStops) {
        runs->close();
        second->run_ready();
        EXPECT_TRUE(second->answered()) << c.name << ": refused at once, not after the batch before it";
      }
    }
    EXPECT_EQ(first->answer().status, 200) << c.name;
    second->finish();
    EXPECT_EQ(second->status(), c.status) << c.name;
    EXPECT_EQ(events_of(server, "first"), kEvents) << c.name;
    EXPECT_EQ(events_of(server, "second"), c.second_events) << c.name;
    EXPECT_EQ(server.state()->sessions.find("second") != nullptr, c.second_events > 0) << c.name;
    EXPECT_EQ(runs->waiting(), 0u) << c.name;
  }
}

// Notifications, `count` into each session of `parts` in turn.
Json notifications_batch(const std::vector<std::pair<std::string, int>>& parts) {
  Json events = Json::array();
  for (const auto& [session, count] : parts) {
    for (int i = 0; i < count; ++i) {
      events.push_back(Json::object({{"sessionId", session},
                                     {"hookName", "Notification"},
                                     {"payload", {{"message", "note " + std::to_string(i)}}}}));
    }
  }
  return Json::object({{"agentClass", "claude-code"}, {"events", std::move(events)}});
}

// More elements than a slice of work applies anywhere this runs: a batch
// of them moves to a lane.
constexpr int kPastASlice = 3'000;

// Waits (with a bound only a fault reaches) until `done` holds.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A batch goes to the lane that runs the fewest now, never waits for one,
// and leaves it with its last element.
TEST(BatchLanes, ABatchGoesToTheLaneThatRunsTheFewest) {
  LaneThreads lanes(2);
  const auto threads = lanes.executors();
  auto runs = std::make_shared<BatchRuns>(4, nullptr, threads);
  EXPECT_FALSE(std::make_shared<BatchRuns>(4)->place_on_lane()) << "no lane without threads";

  std::optional<BatchRuns::Lane> first = runs->place_on_lane();
  std::optional<BatchRuns::Lane> second = runs->place_on_lane();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->thread, second->thread);
  EXPECT_FALSE(first->shared());
  std::optional<BatchRuns::Lane> third = runs->place_on_lane();
  EXPECT_EQ(runs->in_lanes(), 3u);
  const bool with_first = third->thread == first->thread;
  EXPECT_TRUE((with_first ? first : second)->shared());
  EXPECT_FALSE((with_first ? second : first)->shared());

  // The lane left alone takes the next.
  (with_first ? second : first).reset();
  std::optional<BatchRuns::Lane> fourth = runs->place_on_lane();
  EXPECT_NE(fourth->thread, third->thread);
  fourth.reset();
  third.reset();
  first.reset();
  second.reset();
  EXPECT_EQ(runs->in_lanes(), 0u);
}

// A batch past its first slice runs the rest on its lane's thread: its
// elements are applied while the request's loop runs nothing, that loop
// stays free for a realistic batch meanwhile, and while the batch waits for
// a session's lock its lane runs another batch to its end.
TEST(BatchLanes, ALaneRunsItsOtherBatchesWhileOneWaitsForASessionsLock) {
  IngestServer server;
  server.state()->sessions.put(Session::create("held", "", "solo", "solo"));
  LaneThreads lanes(1);
  auto runs = std::make_shared<BatchRuns>(4, nullptr, lanes.executors());
  std::optional<BatchRunner> waiting;
  {
    auto held = server.state()->sessions.find("held")->write_blocking();
    waiting.emplace(server, kBatchAnswerHeldBytes, notifications_batch({{"before", kPastASlice}, {"held", 1}}),
                    runs);
    waiting->run_ready();
    ASSERT_EQ(runs->in_lanes(), 1u) << "past its first slice, the batch went to the lane";
    ASSERT_TRUE(eventually([&] { return events_of(server, "before") == std::uint64_t{kPastASlice}; }));

    BatchRunner small(server, kBatchAnswerHeldBytes, findings_batch("small"), runs);
    EXPECT_EQ(small.answer().status, 200) << "a realistic batch goes on beside it";
    BatchRunner other(server, kBatchAnswerHeldBytes, notifications_batch({{"other", kPastASlice}}), runs);
    other.run_ready();
    EXPECT_EQ(other.answer_from_elsewhere().status, 200) << "the lane ran it while the first waited";
    EXPECT_EQ(events_of(server, "other"), std::uint64_t{kPastASlice});
    EXPECT_FALSE(waiting->answered());
  }
  // Not one handler of the request's loop runs until every element is in.
  ASSERT_TRUE(eventually([&] { return events_of(server, "held") == 1u; }));
  EXPECT_FALSE(waiting->answered());
  EXPECT_EQ(waiting->answer_from_elsewhere().status, 200);
  EXPECT_EQ(runs->in_lanes(), 0u);
}

// A large batch among the workers (no lane has a thread of its own) yields
// its thread by slices of its work: it is applied over several handlers of
// its loop, so that what is queued behind it runs
// between them.
TEST(BatchLanes, ALargeBatchIsAppliedInSlicesThatLetOthersRunBetweenThem) {
  constexpr int kLarge = 6'000;
  IngestServer server;
  BatchRunner batch(server, kBatchAnswerHeldBytes, notifications_batch({{"yields", kLarge}}),
                    std::make_shared<BatchRuns>(4));
  int slices = 0;
  std::uint64_t applied = 0;
  while (!batch.answered() && batch.step()) {
    const std::uint64_t now = events_of(server, "yields");
    if (now > applied) ++slices;
    applied = now;
  }
  EXPECT_EQ(batch.status(), 200);
  EXPECT_EQ(applied, std::uint64_t{kLarge});
  EXPECT_GE(slices, 2) << "a batch of " << kLarge << " elements applied in one handler holds its thread";
}

}  // namespace
}  // namespace morva::server
