// The analysis report as it is sent: written a bounded piece at a time
// (http/answer_body.h) from what the session held when it was asked for.
//
// Under the session's read lock the body takes the report's short members,
// written as text at once (they are the body's built bytes, which the answer
// budgets count; see kAnalysisBuiltBytes), and pointers to what grows with
// what the session holds: the kept events (session/kept_events.h), the kept
// prompts (session/kept_texts.h) and the kept findings
// (session/kept_findings.h), which never change; the pointers count as built
// too. The four long lists, one row per event, the prompt history, one row
// per prompt, and the findings' members (the details and the detector
// report, one finding at a time) are written only as the transport pulls, a
// frame of about kAnswerFrameBytes (or one row, when a list's row or a
// finding is larger; a prompt's text goes in pieces) at a time. A finding
// is let go once written for the last time. Byte for byte
// `build_analysis_report(session).text()`.
#pragma once

#include "analysis/session_analysis.h"
#include "http/answer_body.h"
#include "http/answer_budget.h"
#include "session/session.h"

namespace morva::server {

// What the short members' text of one report takes at most when the
// session's lists and names are at their caps: the 64 KiB task and the 4 KiB
// stop reason (escaped, up to six bytes a byte), a row per tool name
// (kMaxStoredNames of up to kMaxStoredNameBytes), kKeptPressureReadings
// readings and the observations' samples, each written twice at most, and
// the pointers to the kept items (streamed_answers_test's session at every
// cap). The findings are no part of it: they are written from the kept ones.
// Watcher outputs quote clients' texts (a tool name whole) and can take
// more; analysis_built_bound counts what one session's take.
inline constexpr std::size_t kAnalysisBuiltBytes = 4 * 1024 * 1024;

// Called under the session's read lock; the writer needs nothing of the
// session after it returns.
std::shared_ptr<StreamBody> analysis_report_body(const Session& session, const Clock& now = Timestamp::now);

// At least what analysis_report_body builds for `session`, found without
// building it, from the sizes of what its short members quote: its texts
// and names, and its findings and watcher outputs (which quote clients'
// texts) by their nodes, each text at six bytes a byte. Called under the
// session's read lock.
std::size_t analysis_built_bound(const Session& session);

}  // namespace morva::server
