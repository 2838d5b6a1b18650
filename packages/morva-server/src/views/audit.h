// The audit views of one session: its events as JSON (oldest first, as held),
// a short report, an export acknowledgement and a replay timeline.
//
// Each builder is called with the session's read lock held and returns a value
// that owns everything it took from the session (the streamed answers share
// the kept entries, which never change), so the lock can be released before the
// answer is written. `session` is nullptr when no session is stored
// under `id`; `id` is always the request's decoded path text, never read from
// the session. Nothing is filtered, written or sent: the query only comes back
// as `filters`, and the export exports nothing.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "http/answer_body.h"
#include "morva/model/json.h"
#include "session/session.h"

namespace morva::server {

using QueryValues = std::map<std::string, std::string, std::less<>>;

// {count, events, filters, session_id}; missing: {error, events: [], session_id}.
Json audit_events_json(const Session* session, const std::string& id, const QueryValues& query);
// {agent_type, events_count, harness_effectiveness, result, session_id, status, task};
// missing: {error}.
Json audit_report_json(const Session* session, const std::string& id);
// {events, exported: true, format, session_id}, also for a missing session.
Json audit_export_json(const Session* session, const std::string& id, const QueryValues& query);
// {bookmarks: [], session_id, timeline}; missing: {error}.
Json audit_replay_json(const Session* session, const std::string& id);

// The two answers that repeat every held event, as they are sent: pointers
// to the kept entries, each event's text written when the transport pulls
// it and let go once sent, byte for byte `to_json_compact` of the builders
// above for a session that exists. A reader holds one frame, never the
// answer: the events' texts are not kept, as keeping them would double what
// each event costs the kept account, and a large event's text is shared by
// the readers writing it at once (views/event_texts.h). The pointers are a
// reader's hold (KeptHold): entries the session drops meanwhile stay charged
// until written, and past the kept events' budget the account may take them
// all back, and the answer then ends without a clean end.
std::shared_ptr<StreamBody> audit_events_body(const Session& session, const std::string& id,
                                              const QueryValues& query);
std::shared_ptr<StreamBody> audit_replay_body(const Session& session, const std::string& id);

}  // namespace morva::server
