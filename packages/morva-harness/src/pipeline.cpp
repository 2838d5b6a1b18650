#include "morva/harness/pipeline.h"

#include <chrono>
#include <iterator>
#include <utility>

namespace morva {

PassOutcome run_pipeline_pass(const HarnessRegistry& registry, const EventBus& history,
                              std::string_view agent_id, bool dry_run,
                              SignalList spare) {
  const auto start = std::chrono::steady_clock::now();
  PassOutcome pass;
  TurnRecord& record = pass.record;

  const auto& watchers = registry.watchers();
  spare.clear();
  record.observations = std::move(spare);
  // At most one observation per watcher and event. Room for the history's
  // bound rather than its present length: the history grows from pass to pass
  // while a run begins, and the block is taken once and handed on.
  record.observations.reserve(watchers.size() * history.max_history());
  SignalList& observations = record.observations;
  for (const auto& watcher : watchers) {
    history.for_each([&](const AgentEvent& event) {
      if (watcher->observe_into(event, observations.open())) observations.commit();
    });
  }

  for (const auto& detector : registry.detectors()) {
    std::vector<Detection> found = detector->detect_signals(agent_id, observations);
    record.detections.insert(record.detections.end(), std::make_move_iterator(found.begin()),
                             std::make_move_iterator(found.end()));
  }

  for (const Detection& detection : record.detections) {
    for (const auto& strategy : registry.strategies()) {
      std::optional<StrategyResult> result = strategy->apply(detection);
      if (!result) continue;
      if (!dry_run) pass.interventions.push_back(result->intervention.clone());
      record.results.push_back(std::move(*result));
      break;
    }
  }

  if (!pass.interventions.empty()) record.last_intervention = pass.interventions.back().clone();
  // The steady clock never runs backwards, so the count is never negative.
  record.duration_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                            start)
          .count());
  return pass;
}

std::vector<InterventionAction> HarnessRuntime::process_turn(std::string_view agent_id) {
  // The record that this pass pushes out goes first, and its observation
  // storage is handed to the pass to fill again.
  SignalList spare;
  if (turns_.size() == kKeptTurnRecords) {
    spare = std::move(turns_.front().observations);
    turns_.pop_front();
  }
  PassOutcome pass = run_pipeline_pass(*registry_, event_bus_, agent_id, dry_run_, std::move(spare));
  record(std::move(pass.record));
  return std::move(pass.interventions);
}

}  // namespace morva
