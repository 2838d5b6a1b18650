// The rule table: one line per rule with its key and how the factory makes it
// with its fixed settings. Everything that names rules in order (the public
// listings, the presets' checks, the server's default switchboard) takes the
// keys from here, so adding a rule is its own file plus one line below.
// Constant data, safe to read from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "morva/detectors/detectors.h"
#include "morva/model/detection.h"
#include "morva/observers/observers.h"
#include "morva/strategies/strategies.h"

namespace morva {

template <class Rule>
struct RuleRow {
  std::string_view key;
  std::shared_ptr<Rule> (*make)();
};

namespace rule_settings {
// Compaction aims to bring the context window down to this share.
inline constexpr double kCompactTargetRatio = 0.6;
}  // namespace rule_settings

// Watchers, in the order of the public listing.
inline constexpr RuleRow<Watcher> kWatcherRules[] = {
    {"token", make_token_watcher},
    {"latency", make_latency_watcher},
    {"cost", make_cost_watcher},
    {"accuracy", make_accuracy_watcher},
    {"security", make_security_watcher},
    {"reliability", make_reliability_watcher},
    {"context_quality", make_context_quality_watcher},
    {"orch", make_orch_watcher},
    {"comm", make_comm_watcher},
    {"compliance", make_compliance_watcher},
    {"memory", make_memory_watcher},
    {"diversity", make_diversity_watcher},
};

// Detectors, in the order of the public listing and of the Evidence alternatives.
inline constexpr RuleRow<Detector> kDetectorRules[] = {
    {"loop", [] { return make_loop_detector(/*threshold=*/4, /*window=*/10); }},
    {"stale_context",
     [] { return make_stale_context_detector(/*max_reads=*/3, /*pressure_threshold=*/0.85); }},
    {"cost_anomaly", [] { return make_cost_anomaly_detector(/*spike_factor=*/3.0); }},
    {"deadlock", [] { return make_deadlock_detector(/*min_wait_secs=*/60); }},
    // References resolve against the process's current folder.
    {"hallucination", [] { return make_hallucination_detector(/*base_dir=*/"."); }},
    {"prompt_injection", make_prompt_injection_detector},
    {"secret_leak", make_secret_leak_detector},
    {"variety_collapse",
     [] { return make_variety_collapse_detector(/*similarity_threshold=*/0.85); }},
    {"conversation_stall", [] { return make_conversation_stall_detector(/*stall_secs=*/45); }},
    {"goal_drift", [] { return make_goal_drift_detector(/*similarity_threshold=*/0.4); }},
    {"model_mismatch", make_model_mismatch_detector},
    {"accuracy_risk", make_accuracy_risk_detector},
    {"runaway_cost",
     [] { return make_runaway_cost_detector(/*acceleration_threshold=*/1.2); }},
    {"resource_exhaustion",
     [] { return make_resource_exhaustion_detector(/*disk_limit=*/80.0, /*default_limit=*/90.0); }},
    {"output_degradation",
     [] { return make_output_degradation_detector(/*decline_threshold=*/0.3); }},
    {"compliance_gap", make_compliance_gap_detector},
};

// Strategies, in ascending priority: the order of the public listing.
inline constexpr RuleRow<Strategy> kStrategyRules[] = {
    {"nudge", make_nudge_strategy},
    {"degrade", make_degrade_strategy},
    {"fork", make_fork_strategy},
    {"compact", [] { return make_compact_strategy(rule_settings::kCompactTargetRatio); }},
    {"diversify", make_diversify_strategy},
    {"reroute", make_reroute_strategy},
    {"escalate", make_escalate_strategy},
    {"rollback", make_rollback_strategy},
    {"pause", make_pause_strategy},
    {"interject", make_interject_strategy},
    {"quarantine", make_quarantine_strategy},
    {"replace", make_replace_strategy},
    {"isolate", make_isolate_strategy},
    {"circuit_break", make_circuit_break_strategy},
};

namespace rule_table {

template <class Rule, std::size_t N>
constexpr std::array<std::string_view, N> keys_of(const RuleRow<Rule> (&rows)[N]) {
  std::array<std::string_view, N> keys{};
  for (std::size_t i = 0; i < N; ++i) keys[i] = rows[i].key;
  return keys;
}

constexpr bool contains(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// True when `order` names every key of `keys` exactly once, in any order.
constexpr bool is_permutation_of(std::span<const std::string_view> order,
                                 std::span<const std::string_view> keys) {
  if (order.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (std::count(order.begin(), order.end(), key) != 1) return false;
  }
  return true;
}

}  // namespace rule_table

// Every key of each kind, in table order.
inline constexpr auto kWatcherKeys = rule_table::keys_of(kWatcherRules);
inline constexpr auto kDetectorKeys = rule_table::keys_of(kDetectorRules);
inline constexpr auto kStrategyKeys = rule_table::keys_of(kStrategyRules);

static_assert(kDetectorKeys == kEvidenceDetectorKeys,
              "detector rows must follow the order of the Evidence alternatives");

}  // namespace morva
