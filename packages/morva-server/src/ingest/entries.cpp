#include "ingest/entries.h"

#include <cmath>
#include <string>

namespace morva::server {

namespace {

Json array_of(std::vector<Json> items) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>() = std::move(items);
  return out;
}

}  // namespace

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json detection_entry(const Detection& detection) {
  Json entry = Json::object();
  entry["category"] = evidence_detector_key(detection.evidence);
  entry["severity"] = severity_name(detection.severity);
  entry["confidence"] = finite_or_null(detection.confidence);
  entry["description"] = detection.message;
  return entry;
}

Json strategy_entry(std::string_view strategy, std::string_view category, const StrategyResult& result) {
  Json entry = Json::object();
  entry["strategy"] = strategy;
  entry["detection"] = category;
  entry["intervention"] = result.intervention.debug_text();
  return entry;
}

Json intervention_entry(std::string_view strategy, const StrategyResult& result) {
  Json entry = Json::object();
  entry["strategy"] = strategy;
  entry["action"] = result.intervention.debug_text();
  return entry;
}

Json batch_strategy_entry(std::string_view strategy, std::string_view category, const StrategyResult& result) {
  Json entry = strategy_entry(strategy, category, result);
  entry["priority"] = result.priority;
  entry["reasoning"] = result.reasoning;
  return entry;
}

Json batch_intervention_entry(std::string_view strategy, const StrategyResult& result) {
  Json entry = intervention_entry(strategy, result);
  entry["priority"] = result.priority;
  return entry;
}

Json PipelineSummary::to_json() const& { return PipelineSummary(*this).to_json(); }

Json PipelineSummary::to_json() && {
  Json out = Json::object();
  out["observations"] = array_of(std::move(observations));
  out["detections"] = array_of(std::move(detections));
  out["strategies"] = array_of(std::move(strategies));
  out["interventions"] = array_of(std::move(interventions));
  out["health"] = health ? std::move(*health) : Json(nullptr);
  return out;
}

}  // namespace morva::server
