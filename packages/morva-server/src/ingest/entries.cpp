/*
 * Builds the JSON entries for findings, strategy answers and interventions, and writes a
 * PipelineSummary as compact text. Each batch form starts from its plain form and adds members to
 * it, so a member added to a plain form shows up in its batch form as well.
 */
#include "ingest/entries.h"

#include <string>

namespace morva::server {

std::string compact_array_text(const std::vector<Json>& items) {
  std::string text;
  // The text is built by appending into an empty string, the same writer the summary uses.
  append_compact_array(text, items);
  return text;
}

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
  // Built on the plain entry, then "priority" and "reasoning" are added, so the batch entry holds
  // five members.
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
  // The TextRow writes into out the same member list that a JsonRow gets from write_members, so
  // the text form and the value form cannot list different members.
  TextRow row(out);
  write_members(row);
}

}  // namespace morva::server
