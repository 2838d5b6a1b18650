// The report's "detector_report" (detections grouped by category, with the
// intervention and strategy lists) and "observation_details" (watcher
// observations grouped by dimension, each with a one-line description).
// Pure functions over the stored JSON lists.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "morva/model/json.h"
#include "session/kept_findings.h"
#include "session/observation_log.h"

namespace morva::server {

Json build_detection_summary(const KeptFindings& detections, const KeptFindings& interventions,
                             const KeptFindings& strategy_results);

// One row of the summary's "by_category": the detections whose "category" is
// one text, by their places in the list (in list order), and what the row
// says of them. The report's writer writes the rows from these too
// (analysis/report_stream.cpp), so both forms say the same.
struct DetectionCategory {
  std::string category;
  std::string severity;  // the most severe word any of them names
  double avg_confidence = 0.0;
  std::vector<std::size_t> positions;
};
// Sorted by category.
std::vector<DetectionCategory> detection_categories(const KeptFindings& detections);

Json build_observation_details(const ObservationLog& observations);
Json dimension_observation_row(const std::string& dimension,
                               const std::vector<const Json*>& group);
std::string dimension_summary_text(const Json& observation);

}  // namespace morva::server
