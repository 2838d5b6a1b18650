#include "morva/server/harness_config.h"

#include <algorithm>

namespace morva::server {

namespace {
// Every rule of each kind, so every rule is enabled at start. The order is
// what the harness routes show; the strategies are deliberately neither in
// priority order nor in the order the Python listing uses.
const std::vector<std::string> kDefaultObservers = {
    "token",       "latency", "cost", "accuracy",   "security", "reliability",
    "context_quality", "orch", "comm", "compliance", "memory",   "diversity"};
const std::vector<std::string> kDefaultDetectors = {
    "loop",          "stale_context",      "cost_anomaly",       "deadlock",
    "hallucination", "prompt_injection",   "secret_leak",        "variety_collapse",
    "conversation_stall", "goal_drift",    "model_mismatch",     "accuracy_risk",
    "runaway_cost",  "resource_exhaustion", "output_degradation", "compliance_gap"};
const std::vector<std::string> kDefaultStrategies = {
    "nudge",   "compact",       "pause",   "escalate",  "fork",    "reroute",  "rollback",
    "diversify", "isolate",     "circuit_break", "replace", "interject", "degrade", "quarantine"};
}  // namespace

std::vector<std::string>& HarnessConfig::names(RuleKind kind) {
  switch (kind) {
    case RuleKind::Observer:
      return observers;
    case RuleKind::Detector:
      return detectors;
    case RuleKind::Strategy:
      break;
  }
  return strategies;
}

const std::vector<std::string>& HarnessConfig::names(RuleKind kind) const {
  return const_cast<HarnessConfig*>(this)->names(kind);
}

bool HarnessConfig::is_enabled(RuleKind kind, std::string_view name) const {
  const auto& list = names(kind);
  return std::find(list.begin(), list.end(), name) != list.end();
}

void HarnessConfig::set_enabled(RuleKind kind, std::string_view name, bool enabled) {
  auto& list = names(kind);
  if (enabled) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
  } else {
    std::erase(list, name);
  }
}

HarnessConfig default_harness_config() {
  return HarnessConfig{"claude-code", kDefaultObservers, kDefaultDetectors, kDefaultStrategies,
                       false};
}

}  // namespace morva::server
