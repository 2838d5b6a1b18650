// The analysis report as it is sent: written a bounded piece at a time
// (http/answer_body.h) from what the session held when it was asked for.
//
// Under the session's read lock the body takes the report's short members,
// written as text at once (each bounded by the session's caps on its lists;
// they are the body's built bytes, which the answer budgets count), and
// pointers to the kept events (session/kept_events.h), which never change;
// the four long lists, one row per event, are written only as the transport
// pulls, a frame of about kAnswerFrameBytes (or one row, when a row is
// larger) at a time. Byte for byte `build_analysis_report(session).text()`.
#pragma once

#include "analysis/session_analysis.h"
#include "http/answer_body.h"
#include "session/session.h"

namespace morva::server {

// Called under the session's read lock; the writer needs nothing of the
// session after it returns.
std::shared_ptr<StreamBody> analysis_report_body(const Session& session, const Clock& now = Timestamp::now);

}  // namespace morva::server
