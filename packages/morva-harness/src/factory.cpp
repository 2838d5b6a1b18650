#include "morva/harness/factory.h"

#include <algorithm>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "morva/detectors/detectors.h"
#include "morva/observers/observers.h"
#include "morva/strategies/strategies.h"

namespace morva {
namespace {

template <class Rule>
struct FactoryRow {
  std::string_view key;
  std::shared_ptr<Rule> (*make)();
};

// Compaction aims to bring the context window down to this share.
constexpr double kCompactTargetRatio = 0.6;

// One line per rule: its key and how to make it with its fixed settings.
// Keys match byte for byte; order is that of the public listings.

const std::vector<FactoryRow<Observer>> kObserverFactories = {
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

const std::vector<FactoryRow<Detector>> kDetectorFactories = {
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

const std::vector<FactoryRow<Strategy>> kStrategyFactories = {
    {"nudge", make_nudge_strategy},
    {"degrade", make_degrade_strategy},
    {"fork", make_fork_strategy},
    {"compact", [] { return make_compact_strategy(kCompactTargetRatio); }},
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

// Whoever installs logging may register a logger under the factory's target
// (tests do, to capture the warnings). Otherwise the warning goes to the
// default logger's sinks as they are at this moment, under the factory's
// name, so a default logger installed later is still honoured.
void warn_unknown(std::string_view kind, std::string_view key) {
  const std::string target(kFactoryLogTarget);
  if (auto logger = spdlog::get(target)) {
    logger->warn("Unknown {} '{}' \u2014 skipping", kind, key);
    return;
  }
  const auto fallback = spdlog::default_logger();
  if (!fallback) return;
  spdlog::logger logger(target, fallback->sinks().begin(), fallback->sinks().end());
  logger.set_level(fallback->level());
  logger.warn("Unknown {} '{}' \u2014 skipping", kind, key);
}

template <class Rule, class Key>
void add_by_name(const std::vector<FactoryRow<Rule>>& table, std::string_view kind,
                 std::span<const Key> keys, HarnessRegistry& registry,
                 void (HarnessRegistry::*register_rule)(std::shared_ptr<Rule>)) {
  for (const Key& key : keys) {
    const std::string_view wanted(key);
    const auto row = std::find_if(table.begin(), table.end(),
                                  [&](const FactoryRow<Rule>& r) { return r.key == wanted; });
    if (row == table.end()) {
      warn_unknown(kind, wanted);
      continue;
    }
    (registry.*register_rule)(row->make());
  }
}

}  // namespace

void add_observers_by_name(HarnessRegistry& registry, std::span<const std::string_view> keys) {
  add_by_name(kObserverFactories, "observer", keys, registry, &HarnessRegistry::register_observer);
}
void add_detectors_by_name(HarnessRegistry& registry, std::span<const std::string_view> keys) {
  add_by_name(kDetectorFactories, "detector", keys, registry, &HarnessRegistry::register_detector);
}
void add_strategies_by_name(HarnessRegistry& registry, std::span<const std::string_view> keys) {
  add_by_name(kStrategyFactories, "strategy", keys, registry, &HarnessRegistry::register_strategy);
}

void add_observers_by_name(HarnessRegistry& registry, const std::vector<std::string>& keys) {
  add_by_name(kObserverFactories, "observer", std::span(keys), registry,
              &HarnessRegistry::register_observer);
}
void add_detectors_by_name(HarnessRegistry& registry, const std::vector<std::string>& keys) {
  add_by_name(kDetectorFactories, "detector", std::span(keys), registry,
              &HarnessRegistry::register_detector);
}
void add_strategies_by_name(HarnessRegistry& registry, const std::vector<std::string>& keys) {
  add_by_name(kStrategyFactories, "strategy", std::span(keys), registry,
              &HarnessRegistry::register_strategy);
}

HarnessRegistry build_registry(Preset preset) {
  HarnessRegistry registry;
  add_observers_by_name(registry, observer_names(preset));
  add_detectors_by_name(registry, detector_names(preset));
  add_strategies_by_name(registry, strategy_names(preset));
  return registry;
}

}  // namespace morva
