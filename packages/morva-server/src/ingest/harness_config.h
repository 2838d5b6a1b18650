// The live switchboard of supervision rules: which watchers, detectors and
// strategies live ingest may run, a preset label and the dry-run flag. Memory
// only, back to the defaults at every start.
//
// The server holds one, in a SharedHarnessConfig behind the same kind of fair
// reader-writer lock as the session store. Ingest reads only membership of the
// three lists (byte-exact names); the harness routes show every field in
// stored order and switch one entry at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "session/fair_rw_lock.h"

namespace morva::server {

enum class RuleKind { Watcher, Detector, Strategy };

// The strategies are deliberately neither in priority order nor in the order
// of the public listing: this is the order the harness routes and the
// dashboard show.
inline constexpr std::string_view kDefaultStrategyOrder[] = {
    "nudge",     "compact", "pause",         "escalate", "fork",      "reroute", "rollback",
    "diversify", "isolate", "circuit_break", "replace",  "interject", "degrade", "quarantine"};

struct HarnessConfig {
  std::string preset;
  std::vector<std::string> watchers;
  std::vector<std::string> detectors;
  std::vector<std::string> strategies;
  bool dry_run = false;

  std::vector<std::string>& names(RuleKind kind);
  const std::vector<std::string>& names(RuleKind kind) const;
  // Byte-exact membership, the only thing ingest asks.
  bool is_enabled(RuleKind kind, std::string_view name) const;
  // Switching on appends the name unless the list holds it already (an entry
  // already present keeps its place); switching off removes every equal entry.
  // Only a name of the rule catalogue of its kind is switched on: any other
  // would enable nothing, and letting clients append them grew the lists,
  // and the scan ingest makes of them for every event, without end.
  void set_enabled(RuleKind kind, std::string_view name, bool enabled);
  // The interventions switch: enabled interventions mean no dry run.
  void set_interventions_enabled(bool enabled) { dry_run = !enabled; }

  bool operator==(const HarnessConfig&) const = default;
};

// Preset label "claude-code", all 12 watchers, 16 detectors and 14
// strategies in their fixed order, dry run off.
HarnessConfig default_harness_config();

using SharedHarnessConfig = RwLocked<HarnessConfig>;

using HarnessConfigHandle = std::shared_ptr<SharedHarnessConfig>;

inline std::shared_ptr<SharedHarnessConfig> make_shared_harness_config() {
  return std::make_shared<SharedHarnessConfig>(default_harness_config());
}

}  // namespace morva::server
