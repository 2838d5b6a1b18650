// The watchers: each turns agent events into running metrics and answers a
// JSON object whose "dimension" member holds its key. Every call makes a new
// instance with fresh state; an instance counts every event it is given for
// its whole life and is safe to observe from several threads at once.
#pragma once

#include <memory>

#include "morva/model/rules.h"

namespace morva {

// Usage, cost and performance.
std::shared_ptr<Watcher> make_token_watcher();            // "token"
std::shared_ptr<Watcher> make_latency_watcher();          // "latency"
std::shared_ptr<Watcher> make_cost_watcher();             // "cost"
std::shared_ptr<Watcher> make_accuracy_watcher();         // "accuracy"
std::shared_ptr<Watcher> make_reliability_watcher();      // "reliability"
std::shared_ptr<Watcher> make_context_quality_watcher();  // "context_quality"

// Collaboration and memory.
std::shared_ptr<Watcher> make_orch_watcher();       // "orch", starts with one active agent
std::shared_ptr<Watcher> make_comm_watcher();       // "comm"
std::shared_ptr<Watcher> make_memory_watcher();     // "memory"
std::shared_ptr<Watcher> make_diversity_watcher();  // "diversity"

// Content scanning.
std::shared_ptr<Watcher> make_security_watcher();    // "security"
std::shared_ptr<Watcher> make_compliance_watcher();  // "compliance"

}  // namespace morva
