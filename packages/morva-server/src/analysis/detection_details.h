// The report's "detector_report" (detections grouped by category, with the
// intervention and strategy lists) and "observation_details" (watcher
// observations grouped by dimension, each with a one-line description).
// Pure functions over the stored JSON lists.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "morva/model/json.h"
#include "session/kept_findings.h"

namespace morva::server {

Json build_detection_summary(const KeptFindings& detections, const KeptFindings& interventions,
                             const KeptFindings& strategy_results);
Json detection_category_row(const std::string& category, const std::vector<const Json*>& group);

Json build_observation_details(const std::deque<Json>& observations);
Json dimension_observation_row(const std::string& dimension,
                               const std::vector<const Json*>& group);
std::string dimension_summary_text(const Json& observation);

}  // namespace morva::server
