// The intervention strategies: each answers a detection with a proposed
// intervention or declines it. Strategies keep no running state, so one
// instance may answer detections from several threads at once. Every call
// makes a new instance.
#pragma once

#include <memory>

#include "morva/model/rules.h"

namespace morva {

// In ascending priority.
std::shared_ptr<Strategy> make_nudge_strategy();      // "nudge", 10
std::shared_ptr<Strategy> make_degrade_strategy();    // "degrade", 15
std::shared_ptr<Strategy> make_fork_strategy();       // "fork", 18
// `target_ratio` is the share of the context window compaction aims for.
std::shared_ptr<Strategy> make_compact_strategy(double target_ratio);  // "compact", 20
std::shared_ptr<Strategy> make_diversify_strategy();      // "diversify", 20
std::shared_ptr<Strategy> make_reroute_strategy();        // "reroute", 22
std::shared_ptr<Strategy> make_escalate_strategy();       // "escalate", 25
std::shared_ptr<Strategy> make_rollback_strategy();       // "rollback", 28
std::shared_ptr<Strategy> make_pause_strategy();          // "pause", 30
std::shared_ptr<Strategy> make_interject_strategy();      // "interject", 35
std::shared_ptr<Strategy> make_quarantine_strategy();     // "quarantine", 40
std::shared_ptr<Strategy> make_replace_strategy();        // "replace", 45
std::shared_ptr<Strategy> make_isolate_strategy();        // "isolate", 50
std::shared_ptr<Strategy> make_circuit_break_strategy();  // "circuit_break", 100

}  // namespace morva
