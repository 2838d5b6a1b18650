/*
 * Builds two parts of the report from stored JSON lists. The first is the detection summary:
 * detections are grouped by their "category" text into rows with a severity, a mean confidence and
 * the instances, alongside the full intervention and strategy lists. The second is the observation
 * details: observations are grouped by "dimension" text, and each group gets a count, its newest
 * samples, the latest value and a one-line description. Grouping goes through std::map, so rows
 * come out in ascending byte order of their key. Values with no text at the grouping key join no
 * row but still count in the summary's totals.
 */
#include "analysis/detection_details.h"

#include <array>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "base/json_reads.h"
#include "morva/model/debug.h"

namespace morva::server {

namespace {

// The most samples a dimension row carries; the newest ones are kept.
constexpr std::size_t kSampleLimit = 5;

// The summary texts read counts as client counts (a real such as 1200.0
// reads as 0) and reals as any number; a missing member or another type
// reads as 0.
double percent_reading(const Json& value, const char* key) { return ratio_or_zero(value, key) * 100.0; }

// Groups the values whose `key` member is a text, by that exact text, in
// list order within each group. Sorted by key, so rows come in a stable order.
template <class Values>
std::map<std::string, std::vector<const Json*>> group_by_text(const Values& values, const char* key) {
  std::map<std::string, std::vector<const Json*>> groups;
  for (const Json& value : values) {
    // Stores the address of the list element, so the groups point into `values` and must not
    // outlive it; a value whose member is not a text, as text_of reports it, joins no group.
    if (auto text = text_of(value, key)) groups[std::string(*text)].push_back(&value);
  }
  return groups;
}

}  // namespace

// Groups by index rather than by pointer, so callers such as the report writer can reach each
// detection in the list they already hold.
std::vector<DetectionCategory> detection_categories(const KeptFindings& detections) {
  // By the exact text of the category, in list order within each group.
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    // A detection without a text category is in no group, so it appears in no row.
    if (auto text = text_of(detections[i], "category")) groups[std::string(*text)].push_back(i);
  }
  std::vector<DetectionCategory> out;
  out.reserve(groups.size());
  for (auto& [category, positions] : groups) {
    // The most severe word found in any severity text wins.
    static constexpr std::array<const char*, 3> kSeverityOrder = {"Critical", "Error", "Warning"};
    // Stays "Info" when no severity text contains any of the three words.
    std::string severity = "Info";
    // Each word is searched across all of the group's severity texts before the next, less severe
    // word is tried: texts "Warning" and "Error (Critical)" give "Critical". Matching is by
    // case-sensitive substring, so "warning" in lower case matches nothing.
    for (const char* word : kSeverityOrder) {
      bool found = false;
      for (std::size_t i : positions) {
        auto text = text_of(detections[i], "severity");
        if (text && text->find(word) != std::string_view::npos) found = true;
      }
      if (found) {
        severity = word;
        break;
      }
    }
    // Mean over only the detections that have a confidence reading: 0.8, 0.6 and one missing give
    // 1.4 / 2 = 0.7; a group with none gives 0.0.
    double sum = 0.0;
    std::uint64_t counted = 0;
    for (std::size_t i : positions) {
      if (auto confidence = ratio_of(detections[i], "confidence")) {
        sum += *confidence;
        ++counted;
      }
    }
    out.push_back(DetectionCategory{category, std::move(severity),
                                    counted == 0 ? 0.0 : sum / static_cast<double>(counted), std::move(positions)});
  }
  return out;
}

Json build_detection_summary(const KeptFindings& detections, const KeptFindings& interventions,
                             const KeptFindings& strategy_results) {
  Json by_category = Json::array();
  // Rows follow detection_categories, so they come in ascending category order.
  for (const DetectionCategory& group : detection_categories(detections)) {
    Json instances = Json::array();
    for (std::size_t i : group.positions) instances.push_back(detections[i]);
    Json row = Json::object();
    row["category"] = group.category;
    row["severity"] = group.severity;
    // Detections with no text category are in no row, so the row counts can add up to less than
    // total_detections.
    row["count"] = std::uint64_t(group.positions.size());
    row["avg_confidence"] = group.avg_confidence;
    row["instances"] = std::move(instances);
    by_category.push_back(std::move(row));
  }
  Json out = Json::object();
  // Counts every kept detection, including those left out of by_category.
  out["total_detections"] = std::uint64_t(detections.size());
  out["total_interventions"] = std::uint64_t(interventions.size());
  out["total_strategies"] = std::uint64_t(strategy_results.size());
  out["by_category"] = std::move(by_category);
  out["interventions"] = Json(interventions);
  out["strategies"] = Json(strategy_results);
  return out;
}

// Picks a template by the exact dimension text. A missing or non-text dimension reads as "unknown"
// and ends in the generic line at the bottom.
std::string dimension_summary_text(const Json& o) {
  const std::string dimension(text_of(o, "dimension").value_or("unknown"));
  auto fixed = [](double value, int decimals) { return format_fixed(value, decimals); };
  // The member names are the ones this report has always read, also where a
  // watcher writes others: a missing member reads as 0.
  if (dimension == "cost") {
    return fmt::format("Cost: ${} per turn, ${} total", fixed(ratio_or_zero(o, "cost_per_turn"), 4),
                       fixed(ratio_or_zero(o, "total_cost"), 4));
  }
  if (dimension == "orch") {
    return fmt::format("Orchestration: {} agents, {} forks", count_or_zero(o, "active_agents"),
                       count_or_zero(o, "total_forks"));
  }
  if (dimension == "comm") {
    return fmt::format("Communication: {} agent messages", count_or_zero(o, "message_count"));
  }
  if (dimension == "token") {
    // A rate of 0.37 becomes 37.0 and prints as "37" with no decimals.
    return fmt::format("Token usage: {} total tokens, {}% cache hit rate",
                       count_or_zero(o, "total_tokens"),
                       fixed(percent_reading(o, "cache_hit_rate"), 0));
  }
  if (dimension == "memory") {
    return fmt::format("Memory: {}% context window used", fixed(percent_reading(o, "usage_pct"), 0));
  }
  if (dimension == "latency") {
    return fmt::format("Latency: {} calls, p50={}ms, p95={}ms", count_or_zero(o, "count"),
                       fixed(ratio_or_zero(o, "p50_ms"), 0), fixed(ratio_or_zero(o, "p95_ms"), 0));
  }
  if (dimension == "accuracy") {
    return fmt::format("Accuracy: {} lint errors, {}% test pass rate",
                       count_or_zero(o, "lint_errors"),
                       fixed(percent_reading(o, "test_pass_rate"), 0));
  }
  if (dimension == "security") {
    return fmt::format("Security: {} issues, {} potential secret leaks",
                       count_or_zero(o, "issues_found"), count_or_zero(o, "secret_leaks"));
  }
  if (dimension == "diversity") {
    return fmt::format("Diversity: {}% output similarity (lower is better)",
                       fixed(percent_reading(o, "similarity_score"), 0));
  }
  if (dimension == "compliance") {
    return fmt::format("Compliance: {} policy violations detected", count_or_zero(o, "violations"));
  }
  if (dimension == "reliability") {
    // The only percentage with one decimal: an error_rate of 0.025 prints as "2.5".
    return fmt::format("Reliability: {} operations, {}% error rate", count_or_zero(o, "total_ops"),
                       fixed(percent_reading(o, "error_rate"), 1));
  }
  if (dimension == "context_quality") {
    return fmt::format("Context: {} unique files tracked, {}% redundancy",
                       count_or_zero(o, "unique_files"),
                       fixed(percent_reading(o, "redundancy_ratio"), 0));
  }
  // Any other dimension prints its name and the whole observation as compact JSON.
  return dimension + ": " + to_json_compact(o);
}

// `group` must not be empty, since its last element is dereferenced; the groups from group_by_text
// never are.
Json dimension_observation_row(const std::string& dimension,
                               const std::vector<const Json*>& group) {
  Json samples = Json::array();
  // Walks from the end, so samples are the newest first: eight observations give the 8th down to
  // the 4th.
  for (auto it = group.rbegin(); it != group.rend() && samples.size() < kSampleLimit; ++it) {
    samples.push_back(**it);
  }
  // The last in list order counts as the latest; its description and value fill the row.
  const Json& latest = *group.back();
  Json row = Json::object();
  row["dimension"] = dimension;
  row["count"] = std::uint64_t(group.size());
  row["description"] = dimension_summary_text(latest);
  row["latest"] = latest;
  row["samples"] = std::move(samples);
  return row;
}

// Rows come in ascending dimension order; observations without a text dimension appear in no row.
Json build_observation_details(const ObservationLog& observations) {
  Json rows = Json::array();
  for (const auto& [dimension, group] : group_by_text(observations, "dimension")) {
    rows.push_back(dimension_observation_row(dimension, group));
  }
  return rows;
}

}  // namespace morva::server
