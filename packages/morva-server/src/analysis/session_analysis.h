// The analysis report of one session: identity and state, duration, model
// and price family, stop text, health verdict, costs, statistics, timelines,
// instances, finding and observation summaries and recommendations. Computed
// afresh from the record on every request; changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/report_rows.h"
#include "morva/model/json.h"
#include "morva/model/timestamp.h"
#include "morva/server/session/session.h"

namespace morva::server {

using Clock = std::function<Timestamp()>;

// The 29-member report. `now` is read only when the session has no
// completion time.
Json build_session_analysis(const Session& session, const Clock& now = Timestamp::now);

// The same report as served: the four long lists already written as text
// (they are most of it), the rest as Json. Built while the session is locked;
// `text()` needs nothing of the session and is called after release.
struct AnalysisReport {
  Json members;
  ListText event_log, hook_trace, tool_instances, prompt_instances;

  // Byte for byte the compact text of `build_session_analysis`.
  std::string text() const;
};
AnalysisReport build_analysis_report(const Session& session, const Clock& now = Timestamp::now);

// "59s", "-5s", "1m 0s", "25h 1m": no days.
std::string format_duration(std::int64_t seconds);
// Whole seconds from `start` to `end`, truncated toward zero.
std::int64_t duration_secs(Timestamp start, Timestamp end);

std::string stop_analysis_text(const Session& session);
std::string health_verdict_text(const Session& session);
std::vector<std::string> session_recommendations(const Session& session);

}  // namespace morva::server
