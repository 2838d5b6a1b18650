/*
 * Builds a session report's "tool_summary" and "context_analysis" objects from the per-tool call
 * and error maps and the context-pressure readings. tool_summary_json walks the call map in
 * tool-name order and makes one row per tool with tool_stats_row, which looks that tool up in the
 * error map. context_analysis_json reduces the readings to a mean and a peak, then picks a status
 * from the two. Every percentage goes through percent_of, so a zero denominator gives 0.0 instead
 * of a division by zero.
 */
#include "analysis/session_statistics.h"

#include <cmath>

#include "ingest/usage.h"
#include "morva/model/saturating.h"

namespace morva::server {

namespace {

// Thresholds on the readings themselves (ratios of the context window).
constexpr double kCriticalPeak = 0.85;
// Both limits are strict: a peak of exactly 0.85 is not critical, and a mean of exactly 0.6 is not
// a warning.
constexpr double kWarningMean = 0.6;

double percent_of(std::uint64_t part, std::uint64_t whole) {
  // Example: 3 of 12 gives 25.0, and 5 of 0 gives 0.0.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

}  // namespace

std::uint64_t total_tool_errors(const Session& s) { return saturating_sum_of(s.tool_errors); }

double mean_pressure(const Session& s) {
  const auto& readings = s.context_pressure_history;
  if (readings.empty()) return 0.0;
  double sum = 0.0;
  for (double r : readings) sum += r;
  // A NaN reading makes the sum, and so the mean, NaN; that mean then fails the warning test in
  // context_analysis_json.
  return sum / static_cast<double>(readings.size());
}

double peak_pressure(const Session& s) {
  double peak = 0.0;
  for (double r : s.context_pressure_history) {
    if (r > peak) peak = r;  // false for NaN: the peak stays
  }
  return peak;
}

Json tool_stats_row(const std::string& tool, std::uint64_t calls, const ToolCounts& errors,
                    std::uint64_t total_calls) {
  const auto found = errors.find(tool);
  // A tool missing from the error map counts as having no failures.
  const std::uint64_t failed = found == errors.end() ? 0 : found->second;
  Json row = Json::object();
  row["tool"] = tool;
  row["calls"] = calls;
  row["errors"] = failed;
  // Two different bases: 4 calls with 1 error, out of 20 calls in all, give an error_rate_pct of
  // 25.0 and a pct_of_total of 20.0.
  row["error_rate_pct"] = percent_of(failed, calls);
  row["pct_of_total"] = percent_of(calls, total_calls);
  return row;
}

Json tool_summary_json(const Session& s) {
  const std::uint64_t calls = total_tool_calls(s);
  const std::uint64_t errors = total_tool_errors(s);
  // Sorted by tool name (the map's order). A tool with errors but no calls
  // has no row; its errors still count in the total.
  Json by_tool = Json::array();
  for (const auto& [tool, count] : s.tool_counts) {
    by_tool.push_back(tool_stats_row(tool, count, s.tool_errors, calls));
  }
  Json out = Json::object();
  out["total_calls"] = calls;
  out["total_errors"] = errors;
  out["error_rate_pct"] = percent_of(errors, calls);
  out["unique_tools"] = std::uint64_t(s.tool_counts.size());
  out["total_duration_ms"] = s.total_duration_ms;
  out["by_tool"] = std::move(by_tool);
  return out;
}

Json context_analysis_json(const Session& s) {
  const double mean = mean_pressure(s);
  const double peak = peak_pressure(s);
  Json history = Json::array();
  for (double r : s.context_pressure_history) {
    // Each history entry is an integer made by saturating_cast, while the average and maximum stay
    // unrounded doubles.
    history.push_back(saturating_cast<std::uint32_t>(r * 100.0));
  }
  // The peak is tested first: a peak of 0.9 with a mean of 0.3 is "critical", and a peak of 0.8
  // with a mean of 0.65 is "warning".
  const char* status = peak > kCriticalPeak  ? "critical"
                       : mean > kWarningMean ? "warning"
                                             : "healthy";
  Json out = Json::object();
  out["pressure_readings"] = std::uint64_t(s.context_pressure_history.size());
  out["avg_pressure_pct"] = 100.0 * mean;
  out["max_pressure_pct"] = 100.0 * peak;
  out["pressure_history"] = std::move(history);
  out["status"] = status;
  return out;
}

}  // namespace morva::server
