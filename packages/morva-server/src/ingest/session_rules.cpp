#include "ingest/session_rules.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json_reads.h"
#include "ingest/credential_scan.h"
#include "session/session_lists.h"
#include "morva/model/debug.h"
#include "morva/model/saturating.h"

namespace morva::server {

namespace {

constexpr double kLoopConfidence = 0.85;
// Context pressure above this is stale context; above the second, critical.
constexpr double kStalePressure = 0.85;
constexpr double kCriticalPressure = 0.95;
// A share of failed tool calls above this is an accuracy risk.
constexpr double kErrorShare = 0.2;
// Token use is judged only once a session has this many events.
constexpr std::uint64_t kCostMinEvents = 6;
constexpr double kCostTokensPerEvent = 5000.0;
constexpr double kCostConfidence = 0.7;
// The credential scan looks at the newest tool outputs only.
constexpr std::size_t kCredentialWindow = 20;
constexpr double kCredentialConfidence = 0.95;

Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(); }

Json detection_entry(std::string_view category, std::string_view severity, double confidence,
                     std::string description) {
  Json entry = Json::object();
  entry["category"] = category;
  entry["severity"] = severity;
  entry["confidence"] = number_or_null(confidence);
  entry["description"] = std::move(description);
  return entry;
}

// Reads the long runs the kept events keep in step, not the events: this
// runs on every ingest under the session's lock (`bench/ingest.sh`).
void find_loops(const Session& session, RuleFindings& findings) {
  const KeptEvents& kept = session.events;
  for (std::size_t index = 0; index < kept.loop_run_count(); ++index) {
    const ToolRun run = kept.loop_run(index);
    if (session.looped_tools.contains(stored_name(run.tool))) continue;
    const std::size_t end = run.first + run.length;
    std::string description = "Loop detected: '" + std::string(run.tool) + "' called " +
                              std::to_string(run.length) + " times consecutively (events #" +
                              std::to_string(run.first + 1) + "-#" + std::to_string(end) +
                              ") \u2014 agent may be stuck retrying the same action.";
    if (end < kept.size()) {
      description +=
          " Check if the tool result is being ignored or the agent is falling into a "
          "repetitive pattern.";
    }
    findings.detections.push_back(detection_entry("loop", "Warning", kLoopConfidence, std::move(description)));
  }
}

void find_stale_context(const Session& session, RuleFindings& findings) {
  if (session.detection_categories.contains("stale_context")) return;
  if (session.context_pressure_history.empty()) return;
  const double pressure = session.context_pressure_history.back();
  if (!(pressure > kStalePressure)) return;
  const std::string percent = format_fixed(pressure * 100.0, 0);
  findings.detections.push_back(detection_entry(
      "stale_context", pressure > kCriticalPressure ? "Critical" : "Warning", pressure,
      "Context pressure at " + percent +
          "% \u2014 agent may be losing track of earlier context. Consider compacting or "
          "starting fresh."));
  Json strategy = Json::object();
  strategy["strategy"] = "compact";
  strategy["detection"] = "stale_context";
  strategy["intervention"] = "Compact: reduce context from " + percent + "% to target 60%";
  findings.strategies.push_back(std::move(strategy));
}

void find_accuracy_risk(const Session& session, RuleFindings& findings) {
  if (session.detection_categories.contains("accuracy_risk")) return;
  const std::uint64_t calls = saturating_sum_of(session.tool_counts);
  const std::uint64_t errors = saturating_sum_of(session.tool_errors);
  if (calls == 0 || errors == 0) return;
  const double share = static_cast<double>(errors) / static_cast<double>(calls);
  if (!(share > kErrorShare)) return;
  findings.detections.push_back(detection_entry(
      "accuracy_risk", "Error", share,
      "High tool error rate: " + std::to_string(errors) + "/" + std::to_string(calls) +
          " calls failed (" + format_fixed(share * 100.0, 0) +
          "%). Review tool definitions and permissions."));
}

void find_cost_anomaly(const Session& session, RuleFindings& findings) {
  if (session.detection_categories.contains("cost_anomaly")) return;
  if (session.event_count < kCostMinEvents) return;
  // Summed as doubles, so totals near 2^64 cannot wrap into a small average.
  const double tokens = static_cast<double>(session.total_input_tokens) +
                        static_cast<double>(session.total_output_tokens);
  const double average = tokens / static_cast<double>(session.event_count);
  if (!(average > kCostTokensPerEvent)) return;
  findings.detections.push_back(detection_entry(
      "cost_anomaly", "Warning", kCostConfidence,
      "High token usage: " + format_fixed(average, 0) +
          " tokens/event average. Consider optimizing prompts or enabling caching."));
}

void add_interventions(RuleFindings& findings) {
  for (const Json& detection : findings.detections) {
    const std::string& category = detection["category"].get_ref<const std::string&>();
    Json intervention = Json::object();
    intervention["strategy"] = category == "stale_context" ? "compact" : "nudge";
    intervention["action"] = detection["description"];
    findings.interventions.push_back(std::move(intervention));
  }
}

std::string credential_description(std::string_view label) {
  return "Potential " + std::string(label) +
         " detected in tool output. Immediate action required: rotate the exposed credential "
         "and remove it from output.";
}

// The descriptions of the credential findings already on record.
std::set<std::string, std::less<>> recorded_leaks(const Session& session) {
  std::set<std::string, std::less<>> recorded;
  for (const Json& stored : session.detections) {
    if (text_of(stored, "category") != "secret_leak") continue;
    if (auto description = text_of(stored, "description")) recorded.emplace(*description);
  }
  return recorded;
}

template <class Events>
void scan_credentials(const Session& session, const Events& kept, RuleFindings& findings) {
  // Findings already on record; findings of this call do not count, so one
  // call can report the same credential for several events. Read only once
  // something matches: most passes find nothing, and this runs under the
  // session's lock.
  std::optional<std::set<std::string, std::less<>>> recorded;

  const std::size_t count = kept.size();
  const std::size_t window = std::min(count, kCredentialWindow);
  for (std::size_t back = 1; back <= window; ++back) {
    // Only a tool result carries output; every other event counts toward the
    // window and is passed over.
    const auto* end = kept[count - back].template get_if<events::ToolCallEnd>();
    if (!end) continue;
    const std::bitset<kCredentialRowCount> matching = matching_credential_rows(end->result.content);
    for (std::size_t row = 0; row < kCredentialRowCount; ++row) {
      if (!matching[row]) continue;
      std::string description = credential_description(kCredentialRows[row].label);
      if (!recorded) recorded = recorded_leaks(session);
      if (recorded->contains(description)) continue;
      findings.detections.push_back(detection_entry("secret_leak", "Critical",
                                                    kCredentialConfidence, std::move(description)));
      break;
    }
  }
}

}  // namespace

RuleFindings analyze_session_rules(const Session& session) {
  RuleFindings findings;
  find_loops(session, findings);
  find_stale_context(session, findings);
  find_accuracy_risk(session, findings);
  find_cost_anomaly(session, findings);
  add_interventions(findings);
  scan_credentials(session, session.events, findings);
  return findings;
}

}  // namespace morva::server
