// A batch whose answer grows past what it may hold built goes out while the
// batch runs: byte for byte the answer built whole for a client that keeps
// up, cut for one that falls behind, and the batch applied whole either way.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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
  BatchRunner(IngestServer& server, std::size_t held_bytes) {
    const auto& state = server.state();
    boost::asio::co_spawn(
        io_,
        [&, held_bytes]() -> boost::asio::awaitable<void> {
          reply_.emplace(co_await ingest_batch_json(state->sessions, state->harness_config, state->ingest_sources,
                                                    findings_batch("s"), enabled_rules, held_bytes));
        },
        [](std::exception_ptr error) { EXPECT_FALSE(error); });
  }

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
    Taken taken;
    for (;;) {
      BodyPoll next = body.poll(StreamBody::Clock::now());
      if (next.kind == BodyPoll::Kind::Frame) {
        taken.text += next.frame.text();
      } else if (next.kind == BodyPoll::Kind::Abort) {
        taken.cut = true;
        return taken;
      } else if (next.kind == BodyPoll::Kind::End) {
        return taken;
      } else if (io_.run_one() == 0) {
        ADD_FAILURE() << "the body waits with nothing left to run";
        return taken;
      }
    }
  }

  // Runs whatever of the batch is left.
  void finish() { io_.run(); }

 private:
  boost::asio::io_context io_;
  std::optional<Reply<HttpResponse>> reply_;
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

TEST(BatchAnswerStream, AClientThatFallsBehindLosesItsAnswerAndTheBatchRunsOn) {
  struct Case {
    const char* name;
    bool drop_body;  // the transport let it go (its client went away)
  } const cases[] = {{"nothing taken", false}, {"the body dropped", true}};
  for (const Case& c : cases) {
    IngestServer server;
    BatchRunner runner(server, 16 * 1024);
    HttpResponse answer = runner.answer();
    ASSERT_NE(answer.stream, nullptr) << c.name;
    EXPECT_LT(events_of(server), static_cast<std::uint64_t>(kReads + 4)) << c.name;
    if (c.drop_body) answer.stream.reset();
    runner.finish();
    EXPECT_EQ(events_of(server), static_cast<std::uint64_t>(kReads + 4)) << c.name;
    if (c.drop_body) continue;
    // What it held was dropped, not sent late: the answer ends cut at once.
    EXPECT_EQ(answer.stream->poll(StreamBody::Clock::now()).kind, BodyPoll::Kind::Abort) << c.name;
  }
}

}  // namespace
}  // namespace morva::server
