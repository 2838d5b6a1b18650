// The analysis report of one session: identity and state, duration, model
// and price family, stop text, health verdict, costs, statistics, timelines,
// instances, finding and observation summaries and recommendations. Computed
// afresh from the record on every request; changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/timestamp.h"
#include "session/session.h"

namespace morva::server {

using Clock = std::function<Timestamp()>;

// The report as served: the four long lists already written as text
// (they are most of it), the rest as Json. Built while the session is locked;
// `text()` needs nothing of the session and is called after release.
struct AnalysisReport {
  // Every member; the lists' own values are placeholders.
  Json members;
  // "event_log", "hook_trace", "prompt_instances" and "tool_instances", one
  // after the other in key order.
  std::string lists;
  struct Span {
    std::string_view key;
    std::size_t begin = 0, end = 0;
  };
  std::array<Span, 4> spans;

  // The text of list `key`; empty for any other name.
  std::string_view list_text(std::string_view key) const;
  // Byte for byte the compact text of the whole report built as one JSON
  // value, laid out in the buffer of `lists`.
  std::string text() &&;
};
// The 29-member report. `now` is read only when the session has no
// completion time.
AnalysisReport build_analysis_report(const Session& session, const Clock& now = Timestamp::now);

// How analysis_report_members gives the members that repeat kept items (the
// prompt history and the findings' members): as their values, or as null in
// their places, for a writer that writes them from the kept items.
enum class KeptMembers { Value, Placeholder };
// Every member of the report but the four long lists, which stand as null in
// their places among the others; "event_count" is `event_count`, the number
// of "event_log" rows. Called under the session's read lock.
Json analysis_report_members(const Session& session, const Clock& now, std::uint64_t event_count,
                             KeptMembers kept = KeptMembers::Value);
// The members that repeat kept items, in key order.
inline constexpr std::array<std::string_view, 5> kKeptMemberKeys = {
    "detection_details", "detector_report", "intervention_details", "prompt_history", "strategy_details"};
// The four long lists' keys, in key order.
inline constexpr std::array<std::string_view, 4> kAnalysisListKeys = {"event_log", "hook_trace", "prompt_instances",
                                                                     "tool_instances"};

// "59s", "-5s", "1m 0s", "25h 1m": no days.
std::string format_duration(std::int64_t seconds);
// Whole seconds from `start` to `end`, truncated toward zero.
std::int64_t duration_secs(Timestamp start, Timestamp end);

std::string stop_analysis_text(const Session& session);
std::string health_verdict_text(const Session& session);
std::vector<std::string> session_recommendations(const Session& session);

}  // namespace morva::server
