#include "ingest/entries.h"

#include <cmath>
#include <string>

namespace morva::server {

namespace {

Json array_of(const std::vector<Json>& items) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>() = items;
  return out;
}

void append_array(std::string& out, const std::vector<Json>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_compact(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string compact_array_text(const std::vector<Json>& items) {
  std::string text;
  append_array(text, items);
  return text;
}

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

void PipelineSummary::append_json(std::string& out) const {
  out += "{\"detections\":";
  append_array(out, detections);
  out += ",\"health\":";
  if (health) {
    health->append_json(out);
  } else {
    out += "null";
  }
  out += ",\"interventions\":";
  append_array(out, interventions);
  out += ",\"observations\":";
  out += observations;
  out += ",\"strategies\":";
  append_array(out, strategies);
  out.push_back('}');
}

namespace testing {

Json pipeline_summary_json(const PipelineSummary& summary) {
  Json out = Json::object();
  // The text is the system's own compact writing of the outputs.
  out["observations"] = parse_json(summary.observations).value_or(Json::array());
  out["detections"] = array_of(summary.detections);
  out["strategies"] = array_of(summary.strategies);
  out["interventions"] = array_of(summary.interventions);
  out["health"] = summary.health ? health_snapshot_json(*summary.health) : Json(nullptr);
  return out;
}

}  // namespace testing

}  // namespace morva::server
