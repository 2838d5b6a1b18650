// The "tool_summary" and "context_analysis" objects of a session's report,
// and the figures the report's recommendations read from them. Computed
// afresh from the record; changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "morva/model/json.h"
#include "session/session.h"

namespace morva::server {

using ToolCounts = std::map<std::string, std::uint64_t>;

// Failures summed over every tool (saturating); the calls are ingest's
// `total_tool_calls` (ingest/usage.h).
std::uint64_t total_tool_errors(const Session& session);

// Mean of the context-pressure readings; 0.0 without readings.
double mean_pressure(const Session& session);
// The largest reading, starting from 0.0 and passing over NaN.
double peak_pressure(const Session& session);

// One "by_tool" row: tool, calls, errors (exact name match in `errors`),
// error_rate_pct, pct_of_total.
Json tool_stats_row(const std::string& tool, std::uint64_t calls, const ToolCounts& errors,
                    std::uint64_t total_calls);

Json tool_summary_json(const Session& session);
Json context_analysis_json(const Session& session);

}  // namespace morva::server
