/*
 * Checks the message text of every SDK error kind and the event script of MockAgent. MockRun
 * drives one agent run to its end on a private io_context, drains the event channel into a vector
 * and then probes whether the intervention channel is still open; the MockAgent tests read that
 * record. Events are compared by tag, by field and by time stamp.
 */
#include "morva/sdk/agent.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace morva {
namespace {

TEST(SdkError, MessagesFillTheirTemplatesInOrder) {
  struct Case {
    const char* name;
    SdkError error;
    const char* message;
  };
  // Edge rows: an empty detail keeps the template's trailing space, UINT64_MAX prints in full
  // decimal, and braces in a detail are copied rather than read as format fields.
  const Case cases[] = {
      {"llm api", sdk_errors::LlmApi{"timeout"}, "LLM API error: timeout"},
      {"llm api empty", sdk_errors::LlmApi{""}, "LLM API error: "},
      {"tool execution", sdk_errors::ToolExecution{"exit 2"}, "Tool execution error: exit 2"},
      {"context window", sdk_errors::ContextWindowExceeded{200001, 200000},
       "Context window exceeded: 200001 > 200000"},
      {"context window max", sdk_errors::ContextWindowExceeded{UINT64_MAX, 0},
       "Context window exceeded: 18446744073709551615 > 0"},
      {"rate limited", sdk_errors::RateLimited{30}, "Rate limited, retry after 30s"},
      {"session not found", sdk_errors::SessionNotFound{"abc"}, "Session not found: abc"},
      {"configuration", sdk_errors::Configuration{"bad"}, "Configuration error: bad"},
      {"internal", sdk_errors::Internal{"oops"}, "Internal error: oops"},
      {"plugin", sdk_errors::Plugin{"p"}, "Plugin error: p"},
      {"checkpoint", sdk_errors::Checkpoint{"c"}, "Checkpoint error: c"},
      {"audit", sdk_errors::Audit{"a"}, "Audit error: a"},
      {"intervention failed", sdk_errors::InterventionFailed{"i"}, "Intervention failed: i"},
      {"circuit broken", sdk_errors::CircuitBroken{"open"}, "Circuit broken: open"},
      {"braces kept", sdk_errors::Internal{"{} {0}"}, "Internal error: {} {0}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message) << c.name;
}

// Runs a mock agent on its own io_context with an event channel large enough
// for the whole run, and keeps what it sent.
class MockRun {
 public:
  explicit MockRun(std::uint32_t turns, bool succeed = true, std::string name = "py-agent")
      : agent_(std::move(name), turns, succeed) {}

  void run(std::string task, bool release_event_receiver_first = false) {
    // Room for the whole run, one Started, one Completed and four events per turn (4 turns give
    // 18, 0 turns give 2), so no send waits and the run ends inside a single io_.run().
    auto [event_tx, event_rx] = make_channel<AgentEvent>(io_.get_executor(), 2 + 4 * agent_.turns());
    auto [intervention_tx, intervention_rx] =
        make_channel<InterventionAction>(io_.get_executor(), 64);
    // With the receiver gone every send yields false, and the run must still finish.
    if (release_event_receiver_first) event_rx.release();
    // Taken before the spawn, so every event time stamp must be at or after it.
    before_ = Timestamp::now();
    std::exception_ptr failure;
    // The coroutine lambda has no captures and takes everything as parameters, which its frame
    // keeps, so the temporary lambda object can end before the run does.
    boost::asio::co_spawn(
        io_,
        [](MockRun* self, std::string task, EventSender tx,
           InterventionReceiver rx) -> boost::asio::awaitable<void> {
          self->result_.emplace(co_await self->agent_.run(std::move(task), std::move(tx),
                                                         std::move(rx)));
        }(this, std::move(task), std::move(event_tx), std::move(intervention_rx)),
        [&](std::exception_ptr e) { failure = e; });
    io_.run();
    if (failure) std::rethrow_exception(failure);
    after_ = Timestamp::now();
    while (auto event = event_rx.try_receive()) events_.push_back(std::move(*event));
    // Sent after the run, this shows whether the agent released its intervention receiver: Closed
    // means it did.
    intervention_after_run_ = intervention_tx.try_send(actions::Resume{});
  }

  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const AgentEvent& e : events_) out.emplace_back(e.tag());
    return out;
  }

  MockAgent agent_;
  boost::asio::io_context io_;
  std::optional<SdkResult<AgentOutput>> result_;
  std::vector<AgentEvent> events_;
  Timestamp before_, after_;
  // Starts at Sent so that a Closed can only come from the probe.
  TrySend intervention_after_run_ = TrySend::Sent;
};

TEST(MockAgent, SendsStartedTurnsAndCompletedInOrder) {
  struct Case {
    std::uint32_t turns;
    std::vector<std::string> tags;
  };
  const std::vector<std::string> turn = {"thinking_start", "tool_call_start", "tool_call_end",
                                         "thinking_end"};
  // The expected tags for a number of turns: one turn gives started, the four turn tags, then
  // completed.
  auto script = [&](int turns) {
    std::vector<std::string> tags = {"started"};
    for (int i = 0; i < turns; ++i) tags.insert(tags.end(), turn.begin(), turn.end());
    tags.push_back("completed");
    return tags;
  };
  // Zero turns covers the shortest script, started then completed.
  for (std::uint32_t turns : {0u, 1u, 4u}) {
    MockRun run(turns);
    run.run("task");
    EXPECT_EQ(run.events_.size(), 2 + 4 * turns) << turns << " turns";
    EXPECT_EQ(run.tags(), script(turns)) << turns << " turns";
    ASSERT_TRUE(run.result_ && run.result_->ok()) << turns << " turns";
    EXPECT_EQ(run.result_->value().summary,
              "Completed " + std::to_string(turns) + " mock turns for: task")
        << turns;
    EXPECT_EQ(run.result_->value().output, "mock_output: " + std::to_string(turns) + " turns")
        << turns;
    // Every event must be stamped between before_ and after_.
    for (const AgentEvent& e : run.events_) {
      EXPECT_GE(e.timestamp(), run.before_) << e.debug_text();
      EXPECT_LE(e.timestamp(), run.after_) << e.debug_text();
    }
  }
}

TEST(MockAgent, TurnFieldsCarryTheTurnIndex) {
  MockRun run(4);
  run.run("t");
  // Turn 2 occupies events 1 + 4*2 .. 4 + 4*2.
  const auto* start = run.events_[1 + 4 * 2].get_if<events::ThinkingStart>();
  const auto* call = run.events_[2 + 4 * 2].get_if<events::ToolCallStart>();
  const auto* end = run.events_[3 + 4 * 2].get_if<events::ToolCallEnd>();
  ASSERT_TRUE(start && call && end);
  EXPECT_EQ(start->agent_id, "py-agent");
  EXPECT_EQ(call->agent_id, "py-agent");
  EXPECT_EQ(call->tool, "mock_search");
  // The query is built from the turn index, so turn 2 carries "turn_2".
  EXPECT_EQ(call->args, Json::parse(R"({"query":"turn_2"})"));
  EXPECT_EQ(end->tool, "mock_search");
  // Field order is content, is_error, duration_ms, token_count, matching the fixed values the mock
  // sets.
  EXPECT_EQ(end->result, (ToolResult{"result_turn_2", false, 50, 100}));
  const auto* started = run.events_.front().get_if<events::Started>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->agent_id, "py-agent");
  EXPECT_EQ(started->task, "t");
}

TEST(MockAgent, TaskTextIsCopiedUnchanged) {
  struct Case {
    const char* name;
    std::string task;
    const char* completed;
    const char* summary;
  };
  // An empty task leaves the templates' trailing text alone; braces and quotes show the task is an
  // argument, not a format string.
  const Case cases[] = {
      {"empty", "", "Mock agent completed task: ", "Completed 4 mock turns for: "},
      {"braces and quotes", "fix {} \"x\" {0}", "Mock agent completed task: fix {} \"x\" {0}",
       "Completed 4 mock turns for: fix {} \"x\" {0}"},
  };
  for (const Case& c : cases) {
    MockRun run(4);
    run.run(c.task);
    const auto* completed = run.events_.back().get_if<events::Completed>();
    ASSERT_TRUE(completed) << c.name;
    EXPECT_EQ(completed->summary, c.completed) << c.name;
    EXPECT_EQ(completed->agent_id, "py-agent") << c.name;
    EXPECT_EQ(run.events_.front().get_if<events::Started>()->task, c.task) << c.name;
    EXPECT_EQ(run.result_->value().summary, c.summary) << c.name;
  }
}

TEST(MockAgent, SucceedsWithoutAnEventReceiverAndCopiesTheFlag) {
  for (bool succeed : {true, false}) {
    MockRun run(4, succeed);
    // The event receiver is released before the run starts.
    run.run("t", /*release_event_receiver_first=*/true);
    ASSERT_TRUE(run.result_ && run.result_->ok());
    EXPECT_EQ(run.result_->value().success, succeed);
    // Nothing is held because the channel refused every send.
    EXPECT_TRUE(run.events_.empty());
  }
}

TEST(MockAgent, ReleasesTheInterventionReceiverWhenDone) {
  MockRun run(1);
  run.run("t");
  EXPECT_EQ(run.intervention_after_run_, TrySend::Closed);
}

// An awaitable coroutine starts suspended, so calling run only builds its frame, which holds the
// moved channel ends; destroying it unstarted destroys those ends.
TEST(MockAgent, NothingIsSentBeforeTheRunIsAwaited) {
  boost::asio::io_context io;
  MockAgent agent("a", 2, true);
  auto [tx, rx] = make_channel<AgentEvent>(io.get_executor(), 16);
  auto [itx, irx] = make_channel<InterventionAction>(io.get_executor(), 4);
  {
    auto pending = agent.run("t", std::move(tx), std::move(irx));
    // The call alone sent nothing.
    EXPECT_EQ(rx.size(), 0u);
  }
  // Dropping the unstarted run released its channel ends.
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(itx.try_send(actions::Resume{}), TrySend::Closed);
}

}  // namespace
}  // namespace morva
