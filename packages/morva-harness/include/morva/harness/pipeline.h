// One pipeline pass, apart from any run state: every watcher observes every
// event of the history, every detector reads all of the pass's observations,
// and each detection goes to the strategies in their stored order until one
// answers.
//
// Threads: runs on the caller's thread and calls one rule at a time. Watchers
// keep their running state between passes, so a pass over an event already
// seen counts it again.
#pragma once

#include <string_view>
#include <vector>

#include "morva/harness/event_bus.h"
#include "morva/harness/registry.h"
#include "morva/harness/runtime.h"
#include "morva/model/intervention.h"

namespace morva {

struct PassOutcome {
  TurnRecord record;
  // A copy of each chosen intervention, in detection order; empty on a dry
  // run, where strategies still answer and their results are still recorded.
  std::vector<InterventionAction> interventions;
};

// `spare` lends the storage of an earlier record's observations; the pass
// empties it and fills it again. A pass collects up to watchers x 500
// answers, and their slots, texts included, keep their storage, so a run past
// its first passes allocates nothing for them.
PassOutcome run_pipeline_pass(const HarnessRegistry& registry, const EventBus& history,
                              std::string_view agent_id, bool dry_run,
                              SignalList spare = {});

}  // namespace morva
