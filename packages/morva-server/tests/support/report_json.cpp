/*
 * Wraps the server's text-appending row writers so tests get strings and JSON values instead: each
 * helper hands a fresh string, object or list to the writer and returns what it filled.
 * build_session_analysis starts from the served report's members and overwrites the event log, its
 * count and the three per-event lists with these separately built values.
 */
#include "report_json.h"

#include <utility>

#include "analysis/event_timeline.h"
#include "analysis/event_timeline_rows.h"
#include "analysis/hook_trace_rows.h"
#include "analysis/tool_instances.h"
#include "analysis/tool_instances_rows.h"
#include "base/json_rows.h"

namespace morva::server::testing {

std::string tool_target(std::string_view tool, const Json& input) {
  std::string out;
  append_tool_target(out, tool, input);
  return out;
}

std::optional<Json> build_event_timeline(std::uint64_t position, const AgentEvent& event) {
  // Checked first so events the timeline skips yield nullopt rather than an empty object.
  if (!event_timeline_rows::has_timeline_row(event)) return std::nullopt;
  Json object = Json::object();
  JsonRow row(object);
  event_timeline_rows::timeline_row(row, position, event);
  return object;
}

Json build_hook_trace(const KeptEvents& events) {
  JsonList groups;
  hook_trace_rows::hook_trace(groups, events);
  // Called on the moved list, so the collected rows come out as the returned array.
  return std::move(groups).take();
}

std::string tool_result_summary(std::string_view tool, std::string_view content) {
  std::string out;
  append_tool_result_summary(out, tool, content);
  return out;
}

Json build_tool_instances(const KeptEvents& events) {
  JsonList rows;
  tool_instances_rows::tool_instances(rows, events);
  return std::move(rows).take();
}

Json build_prompt_instances(const KeptEvents& events) {
  JsonList rows;
  tool_instances_rows::prompt_instances(rows, events);
  return std::move(rows).take();
}

Json build_session_analysis(const Session& s, const Clock& now) {
  Json::array_t rows;
  rows.reserve(s.events.size());
  // Positions are indices into s.events, so skipped events leave gaps: with events 0, 1 and 2 and
  // event 1 skipped, the rows carry positions 0 and 2.
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    if (auto row = build_event_timeline(i, s.events[i])) rows.push_back(std::move(*row));
  }
  // The served report's other members; "event_count" counts the rows built
  // here, not those the served timeline wrote.
  Json out = build_analysis_report(s, now).members;
  out["event_count"] = rows.size();
  out["event_log"] = Json(std::move(rows));
  out["hook_trace"] = build_hook_trace(s.events);
  out["tool_instances"] = build_tool_instances(s.events);
  out["prompt_instances"] = build_prompt_instances(s.events);
  return out;
}

}  // namespace morva::server::testing
