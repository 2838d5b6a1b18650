#include "morva/harness/runner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "harness_fixtures.h"
#include "morva/harness/factory.h"

namespace morva {
namespace {

using namespace std::chrono_literals;
using testing::AnsweringStrategy;
using testing::ProbeDetector;
using testing::ScriptedAgent;
using testing::TagWatcher;
using testing::Watchdog;

// Passes of an n-turn mock run: one at every count divisible by 3 up to the
// last counted event (1 + 4n), one at each ToolCallEnd (count 4 + 4i) that is
// not also such a count (i = 2, 5, 8, ...), and the final pass.
std::uint64_t mock_passes(std::uint64_t n) { return (1 + 4 * n) / 3 + (n - n / 3) + 1; }

// A run with a probe registry: a watcher that names every event of the
// history, a detector that records what each pass saw (and fires when it got
// at least `min_signals` signals) and a strategy that answers everything.
struct ProbeRun {
  explicit ProbeRun(std::size_t min_signals = SIZE_MAX)
      : watcher(std::make_shared<TagWatcher>()),
        detector(std::make_shared<ProbeDetector>("probe", min_signals)),
        strategy(std::make_shared<AnsweringStrategy>("s", 1, testing::answer_all())) {}

  SdkResult<HarnessRunResult> run(Agent& agent, bool dry_run = false) {
    HarnessRegistry registry;
    registry.register_watcher(watcher);
    registry.register_detector(detector);
    registry.register_strategy(strategy);
    return run_agent(agent, "the task", std::move(registry), RunConfig{.dry_run = dry_run});
  }

  std::shared_ptr<TagWatcher> watcher;
  std::shared_ptr<ProbeDetector> detector;
  std::shared_ptr<AnsweringStrategy> strategy;
};

TEST(Runner, PassCountFollowsTheEventCadence) {
  struct Case {
    std::uint32_t turns;
    std::uint64_t passes;
  };
  // 255 turns is the longest run whose events all fit the channel at once;
  // from 256 on the agent has to wait for the harness.
  const Case cases[] = {{0, 1},   {1, 3},   {2, 6},   {3, 7},   {4, 9},
                        {5, 12},  {255, mock_passes(255)}, {256, mock_passes(256)},
                        {300, mock_passes(300)}, {1000, mock_passes(1000)}};
  for (const Case& c : cases) {
    Watchdog watchdog(120s, std::to_string(c.turns) + "-turn run");
    MockAgent agent("py-agent", c.turns, true);
    SdkResult<HarnessRunResult> result = run_agent(agent, "t", HarnessRegistry{}, RunConfig{});
    ASSERT_TRUE(result.ok()) << c.turns << " turns: " << result.error().message();
    EXPECT_EQ(result.value(), (HarnessRunResult{"py-agent", c.passes, 0, 0, true}))
        << c.turns << " turns";
  }
  EXPECT_EQ(mock_passes(300), 601u);
}

TEST(Runner, EachPassSeesTheHistoryAsOfItsEvent) {
  struct Case {
    std::uint32_t turns;
    std::vector<std::size_t> history_sizes;  // per pass; the runner's Started is one more
  };
  const Case cases[] = {
      {0, {3}},
      {1, {4, 5, 7}},
      // Count 12 is a ToolCallEnd divisible by 3: one pass (history 13), not two.
      {3, {4, 5, 7, 9, 10, 13, 15}},
      {4, {4, 5, 7, 9, 10, 13, 16, 17, 19}},
  };
  for (const Case& c : cases) {
    ProbeRun probe;
    MockAgent agent("py-agent", c.turns, true);
    ASSERT_TRUE(probe.run(agent).ok()) << c.turns;
    EXPECT_EQ(probe.detector->signal_counts, c.history_sizes) << c.turns << " turns";
    EXPECT_EQ(probe.detector->tags.back().back(), "completed") << c.turns << " turns";
  }

  ProbeRun probe;
  MockAgent agent("py-agent", 4, true);
  ASSERT_TRUE(probe.run(agent).ok());
  EXPECT_EQ(probe.detector->tags.front(),
            (std::vector<std::string>{"started", "started", "thinking_start", "tool_call_start"}));
  EXPECT_EQ(probe.detector->agent_ids.front(), "py-agent");
}

TEST(Runner, LongRunsCompleteAtTheHistoryBound) {
  Watchdog watchdog(120s, "300-turn probe run");
  ProbeRun probe;
  MockAgent agent("py-agent", 300, true);
  SdkResult<HarnessRunResult> result = probe.run(agent);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().observation_count, 601u);
  EXPECT_EQ(probe.detector->call_count, 601u);
  // Same cadence as a short run: the passes of the first turns see what they
  // would see in a 4-turn run, and the history stops growing at 500.
  const std::vector<std::size_t> first(probe.detector->signal_counts.begin(),
                                       probe.detector->signal_counts.begin() + 8);
  EXPECT_EQ(first, (std::vector<std::size_t>{4, 5, 7, 9, 10, 13, 16, 17}));
  EXPECT_EQ(probe.detector->signal_counts.back(), 500u);
  EXPECT_EQ(probe.detector->tags.back().back(), "completed");
  EXPECT_EQ(probe.detector->tags.back().front(), "tool_call_start");
}

TEST(Runner, DryRunHasTheSamePassesButNoInterventions) {
  ProbeRun normal(1), dry(1);
  MockAgent agent("py-agent", 4, true);
  SdkResult<HarnessRunResult> a = normal.run(agent, false);
  SdkResult<HarnessRunResult> b = dry.run(agent, true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), (HarnessRunResult{"py-agent", 9, 9, 9, true}));
  EXPECT_EQ(b.value(), (HarnessRunResult{"py-agent", 9, 9, 0, true}));
  EXPECT_EQ(dry.strategy->asked, normal.strategy->asked);
}

TEST(Runner, ResultCopiesTheAgentsNameAndSuccess) {
  MockAgent agent("other-agent", 1, false);
  SdkResult<HarnessRunResult> result = run_agent(agent, "t", HarnessRegistry{}, RunConfig{});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), (HarnessRunResult{"other-agent", 3, 0, 0, false}));
}

TEST(Runner, AnAgentErrorEndsTheRunWithoutAPass) {
  ProbeRun probe(0);
  ScriptedAgent agent(
      {events::ThinkingStart{"x", Timestamp{}}, events::ToolCallEnd{"x", "t", {}, Timestamp{}},
       events::ThinkingEnd{"x", Timestamp{}}},
      SdkError(sdk_errors::RateLimited{7}));
  SdkResult<HarnessRunResult> result = probe.run(agent);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Rate limited, retry after 7s");
  EXPECT_EQ(probe.detector->call_count, 0u);
  EXPECT_EQ(probe.watcher->calls, 0u);
}

TEST(Runner, CompletedAndFailedMidStreamArePublishedButNotCounted) {
  ProbeRun probe;
  ScriptedAgent agent({events::ThinkingStart{"x", Timestamp{}},      // count 1
                       events::Completed{"x", "early", Timestamp{}},  // not counted
                       events::Failed{"x", "oops", Timestamp{}},      // not counted
                       events::ThinkingStart{"x", Timestamp{}},      // count 2
                       events::ThinkingEnd{"x", Timestamp{}},        // count 3: pass
                       events::ThinkingStart{"x", Timestamp{}}},     // count 4
                      testing::good_output());
  SdkResult<HarnessRunResult> result = probe.run(agent);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().observation_count, 2u);
  EXPECT_EQ(result.value().agent_id, "scripted");
  EXPECT_EQ(probe.detector->tags.front(),
            (std::vector<std::string>{"started", "thinking_start", "completed", "failed",
                                      "thinking_start", "thinking_end"}));
  EXPECT_EQ(probe.detector->signal_counts.back(), 7u);
}

TEST(Runner, InterventionsReachOnlyAnAgentStillRunning) {
  // Every ToolCallEnd runs a pass that queues one intervention. A run that
  // fits the channel is replayed after the agent has finished, so nothing
  // reaches it; a longer one is replayed while the agent waits for room, and
  // the offers fill the intervention channel without ever holding the run up.
  struct Case {
    std::size_t events;
    std::size_t delivered;
  };
  const Case cases[] = {{100, 0}, {kEventChannelCapacity, 0},
                        {kEventChannelCapacity + 200, kInterventionChannelCapacity}};
  for (const Case& c : cases) {
    Watchdog watchdog(60s, "intervention run");
    std::vector<AgentEvent> script(c.events, events::ToolCallEnd{"x", "t", {}, Timestamp{}});
    ScriptedAgent agent(std::move(script), testing::good_output());
    HarnessRegistry registry;
    registry.register_detector(std::make_shared<ProbeDetector>("d", 0));
    registry.register_strategy(std::make_shared<AnsweringStrategy>("s", 1, testing::answer_all()));
    SdkResult<HarnessRunResult> result = run_agent(agent, "t", std::move(registry), RunConfig{});
    ASSERT_TRUE(result.ok()) << c.events;
    EXPECT_EQ(result.value().observation_count, c.events + 1) << c.events;
    // The final pass queues one too; it is counted but never offered.
    EXPECT_EQ(result.value().intervention_count, c.events + 1) << c.events;
    EXPECT_EQ(agent.interventions_read, c.delivered) << c.events << " events";
  }
}

TEST(Runner, ARuleFaultEndsTheCallEvenWhileTheAgentWaits) {
  struct Case {
    std::uint32_t turns;
    std::uint64_t throw_at_call;
  };
  // A 4-turn run fails in its final pass; a 600-turn one while the agent is
  // held up by a full channel.
  const Case cases[] = {{4, 100}, {600, 5000}};
  for (const Case& c : cases) {
    Watchdog watchdog(60s, "faulty run");
    auto watcher = std::make_shared<TagWatcher>();
    watcher->throw_at_call = c.throw_at_call;
    HarnessRegistry registry;
    registry.register_watcher(watcher);
    MockAgent agent("py-agent", c.turns, true);
    EXPECT_THROW(run_agent(agent, "t", std::move(registry), RunConfig{}), std::runtime_error)
        << c.turns;
  }
}

}  // namespace
}  // namespace morva

namespace morva {
namespace {

// What a Ctrl+C check does: the checkpoint runs before every pass, and what
// it throws ends the run at once and reaches the caller unchanged.
TEST(Runner, ACheckpointRunsBeforeEveryPassAndItsThrowEndsTheRun) {
  struct Stop {
    int at;
  };
  for (int stop_at : {1, 7, 40}) {
    int calls = 0;
    MockAgent agent("a", 1'000'000, true);
    RunConfig config{.checkpoint = [&] {
      if (++calls == stop_at) throw Stop{stop_at};
    }};
    try {
      (void)run_agent(agent, "t", build_registry(Preset::Solo), std::move(config));
      ADD_FAILURE() << "the run ended by itself";
    } catch (const Stop& stop) {
      EXPECT_EQ(stop.at, stop_at);
    }
    EXPECT_EQ(calls, stop_at);
  }
  // A checkpoint that never throws changes nothing; a 10-turn run has at
  // least one check per pass.
  int calls = 0;
  MockAgent agent("a", 10, true);
  auto result = run_agent(agent, "t", build_registry(Preset::Solo),
                          RunConfig{.checkpoint = [&] { ++calls; }});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().observation_count, mock_passes(10));
  EXPECT_GE(static_cast<std::uint64_t>(calls), mock_passes(10));
}

TEST(Runner, PresetRunsAndTheirDryRunsAgreeOnPassesAndDetections) {
  for (Preset preset : {Preset::Solo, Preset::ClaudeCode, Preset::Langgraph, Preset::Custom}) {
    const std::string name(preset_name(preset));
    MockAgent agent("py-agent", 4, true);
    SdkResult<HarnessRunResult> normal = run_harness(agent, "fix the bug", preset);
    SdkResult<HarnessRunResult> dry = run_harness_dry(agent, "fix the bug", preset);
    ASSERT_TRUE(normal.ok() && dry.ok()) << name;
    EXPECT_EQ(normal.value().agent_id, "py-agent") << name;
    EXPECT_TRUE(normal.value().success) << name;
    EXPECT_EQ(normal.value().observation_count, 9u) << name;
    EXPECT_EQ(dry.value().observation_count, 9u) << name;
    EXPECT_EQ(dry.value().detection_count, normal.value().detection_count) << name;
    EXPECT_LE(normal.value().intervention_count, 9u) << name;
    EXPECT_EQ(dry.value().intervention_count, 0u) << name;
  }
}

}  // namespace
}  // namespace morva
