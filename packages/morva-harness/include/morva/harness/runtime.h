// The state of one harness run: its event history, the record of its
// pipeline passes, the rule registry and the dry-run switch; and the drive of
// one agent over it.
//
// Threads: a run state belongs to the task of its run and is never shared; no
// lock guards it. Publishing and passes never overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morva/harness/event_bus.h"
#include "morva/harness/registry.h"
#include "morva/model/agent_event.h"
#include "morva/model/detection.h"
#include "morva/model/harness_run_result.h"
#include "morva/model/intervention.h"
#include "morva/model/json.h"
#include "morva/model/signal.h"
#include "morva/sdk/agent.h"

namespace morva {

// The agent may run ahead of the passes by this many events before a send
// waits for the harness.
inline constexpr std::size_t kEventChannelCapacity = 1024;
// Interventions beyond this many unread ones are dropped.
inline constexpr std::size_t kInterventionChannelCapacity = 64;
// Pass records kept for inspection: the latest only. A record holds every
// observation of its pass (up to watchers x 500 JSON objects), so keeping one
// per pass would grow without bound on long runs; the run's statistics are
// counted as passes end and cover every pass.
inline constexpr std::size_t kKeptTurnRecords = 1;

// What one pipeline pass leaves behind.
struct TurnRecord {
  SignalList observations;
  std::vector<Detection> detections;
  std::vector<StrategyResult> results;
  std::optional<InterventionAction> last_intervention;  // absent on dry runs
  std::uint64_t duration_us = 0;
};

struct RunStats {
  std::uint64_t turns = 0;          // pipeline passes
  std::uint64_t detections = 0;     // summed over every pass
  std::uint64_t interventions = 0;  // passes that queued at least one intervention

  bool operator==(const RunStats&) const = default;
};

// A finished run before it is reduced to its result.
struct RunRecord {
  std::string agent_id;
  AgentOutput output;
  RunStats stats;

  HarnessRunResult into_result() &&;
};

// Called by a run between its passes and whenever it waits for the agent; it
// ends the run by throwing, and the exception leaves the runner unchanged
// (Python's Ctrl+C check is one). Empty: never called.
using RunCheckpoint = std::function<void()>;

struct RunConfig {
  bool dry_run = false;
  RunCheckpoint checkpoint;
};

class HarnessRuntime {
 public:
  HarnessRuntime(std::shared_ptr<HarnessRegistry> registry, bool dry_run,
                 RunCheckpoint checkpoint = {});

  // Stores a copy of the event in the history.
  void publish(const AgentEvent& event) { event_bus_.publish(event); }
  void publish(AgentEvent&& event) { event_bus_.publish(std::move(event)); }

  // Statistics over every pass so far.
  RunStats run_stats() const { return stats_; }

  // One pipeline pass over the whole history: watch, detect, choose
  // strategies. Appends a TurnRecord and yields the interventions it queued,
  // in detection order (none on a dry run).
  std::vector<InterventionAction> process_turn(std::string_view agent_id);

  // Runs the agent on `task` to its end while feeding its events into the
  // history and running passes: after every third counted event (all but
  // Completed and Failed count) and after every ToolCallEnd, plus a final
  // pass. Yields the run record, or the agent's SdkError unchanged. Must be
  // awaited on a single-threaded executor; the agent must outlive the run.
  boost::asio::awaitable<SdkResult<RunRecord>> drive_agent(Agent& agent, std::string task);

  const EventBus& event_bus() const { return event_bus_; }
  // The most recent pass records, oldest first (at most kKeptTurnRecords).
  const std::deque<TurnRecord>& turns() const { return turns_; }
  const HarnessRegistry& registry() const { return *registry_; }
  bool dry_run() const { return dry_run_; }
  void checkpoint() const {
    if (checkpoint_) checkpoint_();
  }

 private:
  void record(TurnRecord turn);

  std::shared_ptr<HarnessRegistry> registry_;
  EventBus event_bus_;
  std::deque<TurnRecord> turns_;
  RunStats stats_;
  bool dry_run_;
  RunCheckpoint checkpoint_;
};

}  // namespace morva
