// The JSON entries ingest answers with and stores for its findings, and the
// summary of one event's pipeline. Both ingest routes and the session views
// share these shapes; the objects keep their members sorted like every JSON
// object of the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_rows.h"
#include "session/health_score.h"
#include "morva/model/detection.h"
#include "morva/model/intervention.h"
#include "morva/model/json.h"

namespace morva::server {

// {"category" (the evidence's detector key), "confidence", "description",
//  "severity" (the debug name)}.
Json detection_entry(const Detection& detection);

// {"detection", "intervention" (the action's debug text), "strategy"}.
Json strategy_entry(std::string_view strategy, std::string_view category, const StrategyResult& result);
// {"action", "strategy"}.
Json intervention_entry(std::string_view strategy, const StrategyResult& result);

// The batch forms: the chosen answer's priority beside both, its reasoning
// beside the strategy entry.
Json batch_strategy_entry(std::string_view strategy, std::string_view category, const StrategyResult& result);
Json batch_intervention_entry(std::string_view strategy, const StrategyResult& result);

// `items` as one compact JSON array.
std::string compact_array_text(const std::vector<Json>& items);

// What one event's pipeline produced.
struct PipelineSummary {
  // The watchers' outputs as one compact JSON array: the outputs themselves
  // are handed to the session, which keeps them, instead of being copied.
  std::string observations = "[]";
  std::vector<Json> detections;
  std::vector<Json> strategies;
  std::vector<Json> interventions;
  std::optional<HealthSnapshot> health;  // null when absent

  // {"detections", "health", "interventions", "observations", "strategies"}:
  // the one list of the members, in key byte order, for both forms below (a
  // JsonRow or a TextRow, base/json_rows.h).
  template <class Row>
  void write_members(Row& row) const {
    row.values("detections", detections);
    if (health) {
      row.object("health", [this](auto& snapshot) { health->write_members(snapshot); });
    } else {
      row.null("health");
    }
    row.values("interventions", interventions);
    // The system's own compact writing of the outputs.
    row.json_text("observations", observations);
    row.values("strategies", strategies);
  }
  // The same document as compact text, written straight into `out` with no
  // JSON value between: the ingest answers are made of these; `bench/ingest.sh`.
  void append_json(std::string& out) const;
};

}  // namespace morva::server
