/*
 * Builds the self-improvement answers from MetaSessionRows, each row already a snapshot of one
 * session. MetaSessionRow::of sums tool calls and errors with saturation and reduces the pressure
 * readings to a mean and a peak. The improvement cycle runs four fixed rules over each finished
 * row, then groups the findings by pattern in kPatterns order, each group taking its gravest
 * severity. The weakness list and the rule edits apply their own thresholds to every row, finished
 * or not. The A/B and acknowledgement answers are fixed.
 */
#include "views/meta.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "morva/model/saturating.h"
#include "morva/model/debug.h"
#include "morva/model/uuid.h"

namespace morva::server {

namespace {

// Findings name a share as a whole percentage, a tie going to the even
// neighbour (37.5 gives "38", 62.5 gives "62").
std::string whole_percent(double share) { return format_fixed(share * 100.0, 0); }

// Declared from mildest to gravest, and std::max over severities relies on that order to pick a
// group's gravest.
enum class Severity { Info, Warning, Critical };

// Critical leaves the switch for the shared final return, so any value outside the three cases
// also reads "critical".
std::string_view severity_text(Severity severity) {
  switch (severity) {
    case Severity::Info:
      return "info";
    case Severity::Warning:
      return "warning";
    case Severity::Critical:
      break;
  }
  return "critical";
}

// The improvement cycle's patterns in rule order; the groups come out in this
// order too.
constexpr std::array<std::string_view, 4> kPatterns = {
    "high_tool_error_rate", "undetected_issues", "high_context_pressure", "intervention_gap"};

struct Finding {
  std::size_t pattern;  // index into kPatterns
  Severity severity;    // also in `value`, kept here for the group's gravest
  Json value;
};

// One pattern's findings in rule order and the gravest severity among them.
struct PatternGroup {
  std::vector<Json> findings;
  Severity gravest = Severity::Info;
};

// Each finding stands for one session and counts one. Its pattern text is looked up by index, so
// the index must be below four.
Finding weakness(const MetaSessionRow& row, std::size_t pattern, Severity severity,
                 std::string detail) {
  Json value = Json::object();
  value["agent_type"] = row.agent_type;
  value["count"] = 1;
  value["detail"] = std::move(detail);
  value["pattern"] = kPatterns[pattern];
  value["session_id"] = row.session_id;
  value["severity"] = severity_text(severity);
  return {pattern, severity, std::move(value)};
}

// {count, instances, pattern, severity}.
Json weakness_pattern_row(std::string_view pattern, PatternGroup group) {
  Json row = Json::object();
  row["count"] = group.findings.size();
  row["pattern"] = pattern;
  row["severity"] = severity_text(group.gravest);
  row["instances"] = Json(std::move(group.findings));
  return row;
}

// The four rules over one row, in rule order; every comparison strict.
void add_findings(const MetaSessionRow& row, std::vector<Finding>& out) {
  // The divisor is at least one, so a session with no calls and no errors has rate 0. For example,
  // 4 errors in 10 calls gives 0.4, a warning reading "40% tool error rate (4 errors / 10 calls)",
  // while 6 in 10 is critical.
  const double rate =
      static_cast<double>(row.tool_errors) / static_cast<double>(std::max<std::uint64_t>(row.tool_calls, 1));
  if (rate > 0.3) {
    out.push_back(weakness(row, 0, rate > 0.5 ? Severity::Critical : Severity::Warning,
                           whole_percent(rate) + "% tool error rate (" +
                               std::to_string(row.tool_errors) + " errors / " +
                               std::to_string(row.tool_calls) + " calls)"));
  }
  // More than ten calls are needed, so exactly ten calls with no detections give nothing.
  if (row.detection_count == 0 && row.tool_calls > 10) {
    out.push_back(weakness(row, 1, Severity::Info,
                           std::to_string(row.tool_calls) +
                               " tool calls with 0 detections \u2014 detectors may be too lenient"));
  }
  // An average of 0.9 gives the warning "Avg context pressure: 90%". An average of 0.8, or exactly
  // 0.85, stays at info.
  if (row.context_pressure_avg > 0.7) {
    out.push_back(weakness(row, 2,
                           row.context_pressure_avg > 0.85 ? Severity::Warning : Severity::Info,
                           "Avg context pressure: " + whole_percent(row.context_pressure_avg) + "%"));
  }
  // Zero interventions never fire this rule, however many detections there are. For example, 5
  // detections with 2 interventions fires it, but 5 with 0 does not.
  if (row.intervention_count > 0 && row.intervention_count < row.detection_count) {
    out.push_back(weakness(row, 3, Severity::Warning,
                           std::to_string(row.detection_count) + " detections but only " +
                               std::to_string(row.intervention_count) +
                               " interventions \u2014 strategies undershooting"));
  }
}

}  // namespace

bool is_finished(SessionStatus status) {
  return status == SessionStatus::Completed || status == SessionStatus::Failed;
}

// The id argument is ignored, and the row takes the session's own id field.
MetaSessionRow MetaSessionRow::of(const std::string&, const Session& session) {
  MetaSessionRow row;
  row.session_id = session.id;
  row.agent_type = session.agent_type;
  row.status = session.status;
  row.detection_count = session.detections.size();
  row.intervention_count = session.interventions.size();
  // The saturating sums stop at the top of uint64 instead of wrapping, so a huge total never turns
  // into a small rate.
  row.tool_errors = saturating_sum_of(session.tool_errors);
  row.tool_calls = saturating_sum_of(session.tool_counts);
  row.tools_with_errors = session.tool_errors.size();
  const auto& readings = session.context_pressure_history;
  if (!readings.empty()) {
    double sum = 0.0;
    // The peak starts at 0.0, so readings that are all negative leave it at 0.0.
    double peak = 0.0;
    for (double reading : readings) {
      sum += reading;
      // A reading that is not a number compares false and leaves the peak.
      peak = std::max(peak, reading);
    }
    const double mean = sum / static_cast<double>(readings.size());
    // A mean that is not finite (an infinite or NaN reading, or a sum that overflowed) becomes
    // 0.0, so the pressure rule cannot fire on it.
    row.context_pressure_avg = std::isfinite(mean) ? mean : 0.0;
    row.context_pressure_peak = peak;
  }
  return row;
}

Json analyze_completed_sessions(const MetaSessionRows& sessions) {
  std::uint64_t finished = 0;
  std::vector<Finding> findings;
  for (const MetaSessionRow& session : sessions) {
    // Unfinished rows add no findings and are not counted as finished, though "sessions_available"
    // below still counts them.
    if (!is_finished(session.status)) continue;
    ++finished;
    add_findings(session, findings);
  }
  Json answer = Json::object();
  // With no finished session the answer takes the not_enough_data shape, which has no weakness
  // keys at all.
  if (finished == 0) {
    answer["completed_sessions"] = 0;
    answer["message"] = "No completed sessions to analyze. Run some agent sessions first.";
    answer["sessions_available"] = sessions.size();
    answer["status"] = "not_enough_data";
    return answer;
  }
  // Each pattern has one group, indexed by Finding::pattern. Inside a group, findings keep arrival
  // order, which is row order and then rule order.
  std::array<PatternGroup, kPatterns.size()> groups;
  for (Finding& finding : findings) {
    PatternGroup& group = groups[finding.pattern];
    group.findings.push_back(std::move(finding.value));
    group.gravest = std::max(group.gravest, finding.severity);
  }
  Json patterns = Json::array();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!groups[i].findings.empty()) {
      patterns.push_back(weakness_pattern_row(kPatterns[i], std::move(groups[i])));
    }
  }
  // The message and "weaknesses_found" count single findings, not groups. For example, two
  // sessions both over the error rate count as 2 found within one pattern row.
  answer["message"] = "Analyzed " + std::to_string(finished) + " sessions, found " +
                      std::to_string(findings.size()) + " weakness patterns";
  answer["sessions_analyzed"] = finished;
  answer["status"] = "completed";
  answer["weaknesses"] = std::move(patterns);
  answer["weaknesses_found"] = findings.size();
  return answer;
}

namespace {

Json weakness_finding(const MetaSessionRow& session, std::string_view pattern, std::string detail) {
  Json finding = Json::object();
  finding["agent_type"] = session.agent_type;
  finding["detail"] = std::move(detail);
  finding["pattern"] = pattern;
  finding["session_id"] = session.session_id;
  return finding;
}

Json rule_edit(const MetaSessionRow& session, std::string_view rule, std::string change,
               std::string_view impact) {
  Json edit = Json::object();
  edit["change"] = std::move(change);
  // Each call draws a fresh v4 id, so listing the same sessions twice gives different edit ids.
  edit["id"] = Uuid::new_v4().to_string();
  edit["impact"] = impact;
  edit["rule"] = rule;
  edit["session_id"] = session.session_id;
  return edit;
}

}  // namespace

Json weaknesses_json(const MetaSessionRows& sessions) {
  std::uint64_t finished = 0;
  std::uint64_t detections = 0;
  std::uint64_t interventions = 0;
  Json findings = Json::array();
  for (const MetaSessionRow& session : sessions) {
    // Unlike the cycle, this list looks at every row, and being finished only feeds the count.
    finished += is_finished(session.status) ? 1 : 0;
    detections = saturating_add(detections, session.detection_count);
    interventions = saturating_add(interventions, session.intervention_count);
    // The detail reads, for example, "7 tool errors across 2 tools". The second number is the
    // count of tools in the error map, not the count of calls.
    if (session.tool_errors > 0) {
      findings.push_back(weakness_finding(session, "tool_errors",
                                          std::to_string(session.tool_errors) + " tool errors across " +
                                              std::to_string(session.tools_with_errors) + " tools"));
    }
    // A reading above 0.8 makes the peak exceed it too.
    if (session.context_pressure_peak > 0.8) {
      findings.push_back(weakness_finding(session, "context_pressure_spike",
                                          "Context pressure exceeded 80% (max: " +
                                              whole_percent(session.context_pressure_peak) + "%)"));
    }
  }
  Json answer = Json::object();
  answer["completed_sessions"] = finished;
  answer["session_count"] = sessions.size();
  answer["total"] = findings.size();
  answer["total_detections"] = detections;
  answer["total_interventions"] = interventions;
  answer["weaknesses"] = std::move(findings);
  return answer;
}

Json rule_edits_json(const MetaSessionRows& sessions) {
  std::uint64_t finished = 0;
  Json edits = Json::array();
  for (const MetaSessionRow& session : sessions) {
    finished += is_finished(session.status) ? 1 : 0;
    const std::uint64_t calls = session.tool_calls;
    // Sessions with no calls are skipped here, rather than dividing by one as the cycle does.
    if (calls > 0) {
      const double rate = static_cast<double>(session.tool_errors) / static_cast<double>(calls);
      if (rate > 0.3) {
        edits.push_back(rule_edit(session, "tool_error_threshold",
                                  "Lower tool error threshold from 0.2 to 0.15 for " +
                                      session.agent_type + " sessions",
                                  "high"));
      }
    }
    const std::uint64_t detections = session.detection_count;
    // More than five detections are needed, so exactly five gives no edit. One session can get
    // both edits.
    if (detections > 5) {
      edits.push_back(rule_edit(session, "detection_budget",
                                std::to_string(detections) +
                                    " detections in one session \u2014 consider increasing "
                                    "intervention aggressiveness",
                                "medium"));
    }
  }
  Json answer = Json::object();
  answer["completed_sessions"] = finished;
  answer["total"] = edits.size();
  answer["edits"] = std::move(edits);
  return answer;
}

Json ab_tests_json(const MetaSessionRows& sessions) {
  Json answer = Json::object();
  answer["ab_tests"] = Json::array();
  // No tests are computed. Apart from the row count, the answer is the same on every call.
  answer["message"] = "A/B testing requires 2+ completed sessions with different harness configs";
  answer["sessions_available"] = sessions.size();
  answer["total"] = 0;
  return answer;
}

// The id is echoed as given. It is not checked against any edit listed earlier.
Json rule_edit_accepted_json(const std::string& id) {
  return Json::object({{"accepted", id}, {"status", "rule_updated"}});
}

Json rule_edit_rejected_json(const std::string& id) { return Json::object({{"rejected", id}}); }

}  // namespace morva::server
