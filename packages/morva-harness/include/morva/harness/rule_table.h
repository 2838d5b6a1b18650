// The rule table: one line per rule with its key and how the factory makes it
// with its fixed settings. Everything that names rules in order (the public
// listings, the presets' checks, the server's default switchboard) takes the
// keys from here. A new rule takes its own file, its factory's declaration,
// one line below and its place in the presets (a detector also its kind of
// evidence in morva/model/detection.h); packages/morva-server/CMakeLists.txt
// lists every edit.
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

// Whether a rule's answers depend on its earlier calls. A `Counting` rule
// keeps what it has seen, so whoever needs answers independent of other
// callers makes a fresh instance. A `Stateless` rule answers from its inputs
// and fixed settings alone: one instance may serve any number of callers, on
// any threads at once. A new rule is `Counting` unless its row says otherwise.
enum class RuleState : unsigned char { Counting, Stateless };

template <class Rule>
struct RuleRow {
  std::string_view key;
  std::shared_ptr<Rule> (*make)();
  RuleState state = RuleState::Counting;
};

// Shorthand for the rows below.
inline constexpr RuleState kStateless = RuleState::Stateless;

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
    {"loop", [] { return make_loop_detector(/*threshold=*/4, /*window=*/10); }, kStateless},
    {"stale_context",
     [] { return make_stale_context_detector(/*max_reads=*/3, /*pressure_threshold=*/0.85); }},
    {"cost_anomaly", [] { return make_cost_anomaly_detector(/*spike_factor=*/3.0); }, kStateless},
    {"deadlock", [] { return make_deadlock_detector(/*min_wait_secs=*/60); }, kStateless},
    // References resolve against the process's current folder.
    {"hallucination", [] { return make_hallucination_detector(/*base_dir=*/"."); }, kStateless},
    {"prompt_injection", make_prompt_injection_detector, kStateless},
    {"secret_leak", make_secret_leak_detector, kStateless},
    {"variety_collapse",
     [] { return make_variety_collapse_detector(/*similarity_threshold=*/0.85); }, kStateless},
    {"conversation_stall", [] { return make_conversation_stall_detector(/*stall_secs=*/45); }, kStateless},
    {"goal_drift", [] { return make_goal_drift_detector(/*similarity_threshold=*/0.4); }, kStateless},
    {"model_mismatch", make_model_mismatch_detector, kStateless},
    {"accuracy_risk", make_accuracy_risk_detector, kStateless},
    {"runaway_cost",
     [] { return make_runaway_cost_detector(/*acceleration_threshold=*/1.2); }, kStateless},
    {"resource_exhaustion",
     [] { return make_resource_exhaustion_detector(/*disk_limit=*/80.0, /*default_limit=*/90.0); }, kStateless},
    {"output_degradation",
     [] { return make_output_degradation_detector(/*decline_threshold=*/0.3); }, kStateless},
    {"compliance_gap", make_compliance_gap_detector, kStateless},
};

// Strategies, in ascending priority: the order of the public listing.
inline constexpr RuleRow<Strategy> kStrategyRules[] = {
    {"nudge", make_nudge_strategy, kStateless},
    {"degrade", make_degrade_strategy, kStateless},
    {"fork", make_fork_strategy, kStateless},
    {"compact", [] { return make_compact_strategy(rule_settings::kCompactTargetRatio); }, kStateless},
    {"diversify", make_diversify_strategy, kStateless},
    {"reroute", make_reroute_strategy, kStateless},
    {"escalate", make_escalate_strategy, kStateless},
    {"rollback", make_rollback_strategy, kStateless},
    {"pause", make_pause_strategy, kStateless},
    {"interject", make_interject_strategy, kStateless},
    {"quarantine", make_quarantine_strategy, kStateless},
    {"replace", make_replace_strategy, kStateless},
    {"isolate", make_isolate_strategy, kStateless},
    {"circuit_break", make_circuit_break_strategy, kStateless},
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
