// A batch whose answer grows past what it may hold built goes out while the
// batch runs: byte for byte the answer built whole for a client that takes
// it, however far the batch could run ahead of it, cut for one that takes
// nothing, and the batch applied whole either way, also when the request
// that posted it is gone before its answer.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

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
              std::shared_ptr<AnswerBudget> answers = nullptr) {
    const auto& state = server.state();
    boost::asio::co_spawn(
        io_,
        [&, held_bytes, body = std::move(body), answers = std::move(answers)]() mutable
        -> boost::asio::awaitable<void> {
          reply_.emplace(co_await ingest_batch_json(state->sessions, state->harness_config, state->ingest_sources,
                                                    std::move(body), enabled_rules, held_bytes, nullptr,
                                                    std::move(answers)));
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
  // Pulls the body a frame at a time as a client that takes each at once
  // but only after the batch ran as far as it could: the batch is as far
  // ahead of its client as it may go.
  Taken take_behind(StreamBody& body) {
    return pull(body, [this] {
      if (io_.run_one() > 0) return true;
      ADD_FAILURE() << "the body waits with nothing left to run";
      return false;
    }, [this] {
      io_.restart();
      io_.poll();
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

 public:


 private:
  boost::asio::io_context io_;
  boost::asio::cancellation_signal cancel_;
  std::optional<Reply<HttpResponse>> reply_;
  bool handler_ended_ = false;
  bool handler_failed_ = false;
  bool cancelled_ = false;
};

std::uint64_t events_of(IngestServer& server) {
  std::uint64_t count = 0;
  server.WithSession("s", [&](const Session* s) { count = s ? s->event_count : 0; });
  return count;
}

// The batch answered whole, as every batch below the bound is.
std::string whole_answer() {
  IngestServer server;
  BatchRunner runner(server, kBatchAnswerHeldBytes);
  HttpResponse answer = runner.answer();
  EXPECT_EQ(answer.stream, nullptr);
  return answer.body;
}

TEST(BatchAnswerStream, AClientThatKeepsUpGetsTheWholeAnswer) {
  const std::string expected = whole_answer();
  ASSERT_GT(expected.size(), 64u * 1024);
  const Json parsed = testing::parse_or_fail(expected);
  ASSERT_EQ(parsed["eventsReceived"], kReads + 6 + 4);
  ASSERT_EQ(parsed["eventsIngested"], kReads + 4);  // the Notifications without text give none

  struct Case {
    const char* name;
    std::size_t held_bytes;
  } const cases[] = {
      {"held to a few elements", 16 * 1024},
      {"held to less than one element", 1},
  };
  for (const Case& c : cases) {
    IngestServer server;
    BatchRunner runner(server, c.held_bytes);
    HttpResponse answer = runner.answer();
    ASSERT_NE(answer.stream, nullptr) << c.name;
    EXPECT_TRUE(answer.stream->finite()) << c.name;
    EXPECT_EQ(answer.headers.find("content-length"), nullptr) << c.name;
    const BatchRunner::Taken taken = runner.take(*answer.stream);
    EXPECT_FALSE(taken.cut) << c.name;
    EXPECT_TRUE(taken.text == expected) << c.name << ": " << taken.text.size() << " bytes of " << expected.size();
    EXPECT_EQ(events_of(server), static_cast<std::uint64_t>(kReads + 4)) << c.name;
  }
}

// A client that takes nothing loses its answer where its room is needed
// (its transport ends it, as it ends any answer that gives way), or when it
// goes away; either way the batch runs on to its end.
TEST(BatchAnswerStream, AClientThatFallsBehindLosesItsAnswerAndTheBatchRunsOn) {
  struct Case {
    const char* name;
    bool drop_body;  // the transport let it go (its client went away)
  } const cases[] = {{"nothing taken while the answers' room is needed", false}, {"the body dropped", true}};
  for (const Case& c : cases) {
    IngestServer server;
    // The server's answers hold past their limit once this one counts, and
    // its client has taken nothing for a minute.
    auto answers = std::make_shared<AnswerBudget>(16 * 1024);
    std::optional<AnswerLease> lease;
    std::shared_ptr<StreamBody> body;
    BatchRunner runner(server, 16 * 1024, findings_batch("s"), answers);
    HttpResponse answer = runner.answer();
    ASSERT_NE(answer.stream, nullptr) << c.name;
    body = answer.stream;
    const AnswerBudgets budgets{nullptr, answers};
    auto idle_for_a_minute = std::make_shared<TakeProgress>(TakeProgress::Clock::now() - std::chrono::minutes(1));
    lease = budgets.admit(HttpMethod::Post, body->built_bytes(),
                          AnswerHolder{std::move(idle_for_a_minute), [&answer] { answer.stream.reset(); }});
    ASSERT_TRUE(lease && lease->bytes() > 0) << c.name;
    EXPECT_LT(events_of(server), static_cast<std::uint64_t>(kReads + 4)) << c.name;
    if (c.drop_body) answer.stream.reset();
    body.reset();
    runner.finish();
    EXPECT_EQ(events_of(server), static_cast<std::uint64_t>(kReads + 4)) << c.name;
    EXPECT_EQ(answer.stream, nullptr) << c.name << ": the answer was not ended";
    EXPECT_TRUE(lease->gave_way() || c.drop_body) << c.name;
  }
}

// The batch writes far faster than most clients read: a client that takes
// is waited for, however far behind the batch it is, and gets the answer
// byte for byte.
TEST(BatchAnswerStream, AClientFarBehindTheBatchButTakingGetsTheWholeAnswer) {
  const std::string expected = whole_answer();
  struct Case {
    const char* name;
    std::size_t held_bytes;
  } const cases[] = {
      {"held to a few elements", 16 * 1024},
      {"held to less than one element", 1},
  };
  for (const Case& c : cases) {
    IngestServer server;
    BatchRunner runner(server, c.held_bytes);
    HttpResponse answer = runner.answer();
    ASSERT_NE(answer.stream, nullptr) << c.name;
    const BatchRunner::Taken taken = runner.take_behind(*answer.stream);
    EXPECT_FALSE(taken.cut) << c.name << ": cut after " << taken.text.size() << " bytes";
    EXPECT_TRUE(taken.text == expected) << c.name << ": " << taken.text.size() << " bytes of " << expected.size();
    EXPECT_EQ(testing::parse_or_fail(taken.text)["status"], "ok") << c.name;
    EXPECT_EQ(events_of(server), static_cast<std::uint64_t>(kReads + 4)) << c.name;
  }
}

// The request that posted the batch goes before its answer (its stream
// reset, its connection closed) while the batch waits for a session's lock:
// the batch was begun and runs to its end, its answer dropped.
TEST(BatchAnswerStream, ABatchWhoseRequestWentIsAppliedWhole) {
  struct Case {
    const char* name;
    std::size_t held_bytes;
  } const cases[] = {
      {"an answer held whole", kBatchAnswerHeldBytes},
      {"an answer that would stream", 16 * 1024},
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
    EXPECT_EQ(events_of(server), static_cast<std::uint64_t>(kReads + 4)) << c.name;
    server.WithSession("held", [&](const Session* held) { EXPECT_EQ(held->event_count, 1u) << c.name; });
  }
}

}  // namespace
}  // namespace morva::server
