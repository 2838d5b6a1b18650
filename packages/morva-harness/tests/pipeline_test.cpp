/*
 * Tests one pipeline pass over a kept event history: watchers turn events into observations, every
 * detector sees all of them, and strategies answer the detections. It also tests how
 * HarnessRuntime counts passes. TagWatcher yields one signal per event, ProbeDetector fires when
 * it gets enough signals, and AnsweringStrategy answers the detections its predicate accepts. The
 * PipelinePass fixture holds a registry and a history that tests fill before calling pass().
 */
#include "morva/harness/pipeline.h"

#include <gtest/gtest.h>

#include "harness_fixtures.h"

namespace morva {
namespace {

using testing::AnsweringStrategy;
using testing::ProbeDetector;
using testing::TagWatcher;

// std::get throws unless every action is a Nudge, which holds for AnsweringStrategy's answers.
std::vector<std::string> nudge_messages(const std::vector<InterventionAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(std::get<actions::Nudge>(a.value).message);
  return out;
}

// A registry built from a few probes, and a history to run passes over.
class PipelinePass : public ::testing::Test {
 protected:
  void events(int count) {
    for (int i = 0; i < count; ++i)
      history_.publish(events::ThinkingStart{"a", Timestamp{i, 0}});
  }
  PassOutcome pass(bool dry_run = false) {
    return run_pipeline_pass(registry_, history_, "agent-7", dry_run);
  }

  HarnessRegistry registry_;
  EventBus history_;
};

TEST_F(PipelinePass, EveryRuleRunsWhateverIsMissing) {
  struct Case {
    const char* name;
    bool watcher, detector, strategy;
    int events;
    std::size_t observations, detections, results, interventions;
  };
  const Case cases[] = {
      {"full", true, true, true, 3, 3, 1, 1, 1},
      {"no watchers", false, true, true, 3, 0, 1, 1, 1},
      {"empty history", true, true, true, 0, 0, 1, 1, 1},
      {"no detectors", true, false, true, 3, 3, 0, 0, 0},
      {"no strategies", true, true, false, 3, 3, 1, 0, 0},
      {"empty registry", false, false, false, 3, 0, 0, 0, 0},
  };
  // Expected counts follow from one TagWatcher signal per event and a detector with a minimum of 0
  // that fires once per pass, even with no signals. So "full" gives 3 observations, 1 detection
  // and 1 answer, "empty history" still detects once, and without a detector nothing is answered.
  for (const Case& c : cases) {
    HarnessRegistry registry;
    EventBus history;
    for (int i = 0; i < c.events; ++i) history.publish(events::ThinkingEnd{"a", Timestamp{}});
    auto watcher = std::make_shared<TagWatcher>();
    auto detector = std::make_shared<ProbeDetector>("probe", 0);
    auto strategy = std::make_shared<AnsweringStrategy>("nudge", 1, testing::answer_all());
    if (c.watcher) registry.register_watcher(watcher);
    if (c.detector) registry.register_detector(detector);
    if (c.strategy) registry.register_strategy(strategy);

    PassOutcome out = run_pipeline_pass(registry, history, "agent-7", false);
    EXPECT_EQ(out.record.observations.size(), c.observations) << c.name;
    EXPECT_EQ(out.record.detections.size(), c.detections) << c.name;
    EXPECT_EQ(out.record.results.size(), c.results) << c.name;
    EXPECT_EQ(out.interventions.size(), c.interventions) << c.name;
    EXPECT_EQ(out.record.last_intervention.has_value(), c.interventions > 0) << c.name;
    if (c.detector) {
      // calls keeps the signals of each call, so its one entry must hold exactly the pass's
      // observations, and the agent id must be the one passed in.
      ASSERT_EQ(detector->calls.size(), 1u) << c.name << ": detectors run even without signals";
      EXPECT_EQ(detector->calls[0].size(), c.observations) << c.name;
      EXPECT_EQ(detector->agent_ids[0], "agent-7") << c.name;
    }
  }
}

TEST_F(PipelinePass, EveryDetectorGetsAllObservationsOfThePass) {
  events(4);
  auto tags = std::make_shared<TagWatcher>("tags");
  auto more = std::make_shared<TagWatcher>("more");
  auto first = std::make_shared<ProbeDetector>("first");
  auto second = std::make_shared<ProbeDetector>("second");
  registry_.register_watcher(tags);
  registry_.register_watcher(more);
  registry_.register_detector(first);
  registry_.register_detector(second);
  PassOutcome out = pass();
  // Two watchers over 4 events give 8 observations; both detectors, which never fire at the
  // default minimum, must get that whole list.
  EXPECT_EQ(out.record.observations.size(), 8u);
  ASSERT_EQ(first->calls.size(), 1u);
  ASSERT_EQ(second->calls.size(), 1u);
  EXPECT_EQ(first->calls[0], out.record.observations.json());
  EXPECT_EQ(second->calls[0], out.record.observations.json());
}

TEST_F(PipelinePass, FirstAnsweringStrategyWinsPerDetection) {
  events(1);
  registry_.register_watcher(std::make_shared<TagWatcher>());
  registry_.register_detector(std::make_shared<ProbeDetector>("d", 1, 3));  // d#1.0 .. d#1.2
  // Offered highest priority first: "picky" answers only d#1.1, "broad" the
  // rest; "never" sits below both and must not be asked about answered ones.
  auto never = std::make_shared<AnsweringStrategy>("never", 1,
                                                   [](const Detection&) { return false; });
  auto broad = std::make_shared<AnsweringStrategy>(
      "broad", 5, [](const Detection& d) { return d.message != "d#1.0"; });
  auto picky = std::make_shared<AnsweringStrategy>(
      "picky", 9, [](const Detection& d) { return d.message == "d#1.1"; });
  registry_.register_strategy(never);
  registry_.register_strategy(broad);
  registry_.register_strategy(picky);

  // Registered lowest priority first, yet offered 9, 5, 1. Trace: d#1.0 is refused by all three,
  // d#1.1 is taken by picky, and d#1.2 is refused by picky and taken by broad. So results and
  // interventions follow detection order.
  PassOutcome out = pass();
  EXPECT_EQ(picky->asked, (std::vector<std::string>{"d#1.0", "d#1.1", "d#1.2"}));
  EXPECT_EQ(broad->asked, (std::vector<std::string>{"d#1.0", "d#1.2"}));
  EXPECT_EQ(never->asked, (std::vector<std::string>{"d#1.0"}));  // the unanswered one only
  ASSERT_EQ(out.record.results.size(), 2u);
  EXPECT_EQ(out.record.results[0].strategy_name, "picky");
  EXPECT_EQ(out.record.results[0].priority, 9u);
  EXPECT_EQ(out.record.results[0].reasoning, "because");
  EXPECT_EQ(out.record.results[1].strategy_name, "broad");
  EXPECT_EQ(nudge_messages(out.interventions),
            (std::vector<std::string>{"picky:d#1.1", "broad:d#1.2"}));
  ASSERT_TRUE(out.record.last_intervention);
  // last_intervention holds the last action queued in the pass.
  EXPECT_EQ(*out.record.last_intervention, out.interventions.back());
}

TEST_F(PipelinePass, DryRunRecordsAnswersButQueuesNothing) {
  events(1);
  registry_.register_watcher(std::make_shared<TagWatcher>());
  registry_.register_detector(std::make_shared<ProbeDetector>("d", 1, 2));
  registry_.register_strategy(std::make_shared<AnsweringStrategy>("s", 1, testing::answer_all()));
  // In a dry run strategies still answer and results are kept, but no action is queued or
  // remembered.
  PassOutcome out = pass(/*dry_run=*/true);
  EXPECT_EQ(out.record.detections.size(), 2u);
  EXPECT_EQ(out.record.results.size(), 2u);
  EXPECT_TRUE(out.interventions.empty());
  EXPECT_FALSE(out.record.last_intervention);
}

TEST_F(PipelinePass, WatchersKeepTheirStateSoPassesCountEventsAgain) {
  events(3);
  auto watcher = std::make_shared<TagWatcher>();
  registry_.register_watcher(watcher);
  PassOutcome first = pass();
  // The history is not cleared between passes, so the second pass feeds the same 3 events again
  // and the watcher's count reaches 6.
  PassOutcome second = pass();
  EXPECT_EQ(first.record.observations.json().back()["seen"], 3);
  EXPECT_EQ(second.record.observations.json().back()["seen"], 6);
}

TEST_F(PipelinePass, SeesOnlyTheKeptHistory) {
  // 600 published, 500 kept: the pass feeds only the kept events to the watcher.
  for (int i = 0; i < 600; ++i) history_.publish(events::ThinkingStart{"a", Timestamp{i, 0}});
  auto watcher = std::make_shared<TagWatcher>();
  registry_.register_watcher(watcher);
  pass();
  EXPECT_EQ(watcher->calls, 500u);
}

TEST(HarnessRuntime, CountsEveryPassButKeepsOnlyRecentRecords) {
  auto registry = std::make_shared<HarnessRegistry>();
  registry->register_watcher(std::make_shared<TagWatcher>());
  registry->register_detector(std::make_shared<ProbeDetector>("d", 1, 2));
  // Messages are "d#<pass>.<i>": answers the first detection of passes 1 to 5.
  registry->register_strategy(std::make_shared<AnsweringStrategy>("s", 1, [](const Detection& d) {
    // substr(2) of "d#12.0" is "12.0", which stoi reads as 12, so passes 1 to 5 each get one
    // answer.
    return d.message.ends_with(".0") && std::stoi(d.message.substr(2)) <= 5;
  }));
  HarnessRuntime runtime(registry, false);
  EXPECT_EQ(runtime.run_stats(), (RunStats{0, 0, 0}));
  runtime.publish(AgentEvent(events::ThinkingStart{"a", Timestamp{}}));
  const std::size_t passes = 21;
  // Each pass sees the one published event: 1 signal and 2 detections, so 42 detections over 21
  // passes. Interventions count the passes with an answer, 5.
  for (std::size_t i = 0; i < passes; ++i) runtime.process_turn("a");
  EXPECT_EQ(runtime.run_stats().turns, passes);
  EXPECT_EQ(runtime.run_stats().detections, 2 * passes);
  EXPECT_EQ(runtime.run_stats().interventions, 5u);
  // Only the newest kKeptTurnRecords records are kept, yet the last one is pass 21's, whose second
  // detection is d#21.1.
  EXPECT_EQ(runtime.turns().size(), kKeptTurnRecords);
  EXPECT_EQ(runtime.turns().back().detections.back().message, "d#21.1");
}

}  // namespace
}  // namespace morva
