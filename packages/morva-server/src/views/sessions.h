// The stored record of sessions as the session routes answer it: the list's
// summary rows, the detail object, and the fixed answers of manual creation
// and checkpoints. Plain functions over the record; they change nothing and
// are called with the session's read lock held, except
// `SessionListSnapshot::text`, which needs no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/answer_body.h"
#include "morva/model/json.h"
#include "session/session.h"
#include "session/store.h"

namespace morva::server {

// One row of the session list (twelve members).
Json session_summary_json(std::string_view id, const Session& session);

// Stable: rows by their "created_at" text in descending byte order; rows
// without a text "created_at" after all others, in their given order.
void sort_sessions_newest_first(std::vector<Json>& rows);

// {"sessions": rows newest first, "total": n} from the summary rows in any
// order.
Json session_list_json(std::vector<Json> rows);
// The same over (id, session) pairs, as one Json value (for tests and the
// bench: the route serves SessionListSnapshot's text).
template <class Sessions>
Json session_list_json(const Sessions& sessions) {
  std::vector<Json> rows;
  rows.reserve(sessions.size());
  for (const auto& [id, session] : sessions) rows.push_back(session_summary_json(id, session));
  return session_list_json(std::move(rows));
}

// The list built whole: what each row shows, copied out of the store one
// session at a time under that session's read lock, then written as compact
// text with no lock held, byte for byte `to_json_compact(session_list_json(
// ...))` of the rows read. The route sends the same bytes without holding
// them (views/session_list_stream.h); this is the form tests and the bench
// compare it with. A store of 100,000 sessions lists tens of
// megabytes; as one Json value that is millions of small allocations, and
// the allocator keeps much of what they freed (`bench/session_list.sh`).
class SessionListSnapshot {
 public:
  SessionListSnapshot();
  SessionListSnapshot(SessionListSnapshot&&) noexcept;
  SessionListSnapshot& operator=(SessionListSnapshot&&) noexcept;
  ~SessionListSnapshot();

  void reserve(std::size_t rows);
  // One row, read under the session's read lock; the texts are copied into
  // large blocks rather than one allocation each, and the snapshot refers to
  // nothing of the session.
  void add(std::string_view id, const Session& session);

  // The answer's compact text.
  std::string text() const;

 private:
  struct Rows;
  std::unique_ptr<Rows> rows_;
};

// The list's row of one session as compact text, appended to `out`: byte for
// byte `to_json_compact(session_summary_json(id, session))`.
void append_session_row(std::string& out, std::string_view id, const Session& session);
// The row's "created_at" text, by which the list is ordered.
std::string session_created_text(const Session& session);

// The eleven-member detail object; "event_count" is the kept list's length.
Json session_detail_json(const Session& session);
// At least the length of session_detail_json(session)'s compact text, found
// from the sizes of what it copies without copying it (the kept outputs and
// findings quote clients' texts, megabytes in all for some sessions).
std::size_t session_detail_bound(const Session& session);

// The detail as it is sent when it is large: its short members written as
// text at once, under the session's read lock, beside pointers to the kept
// outputs (session/observation_log.h) and findings (session/kept_findings.h),
// which never change; the four lists are written from those as the
// transport pulls, whole entries a frame of at least kAnswerFrameBytes, each
// entry let go once written. A reader holds that text, its pointers and one frame,
// never a copy of what the session keeps: N readers of a detail of a hundred
// megabytes cost N frames, and one that takes slowly denies no one room.
// Byte for byte `to_json_compact(session_detail_json(session))`.
std::shared_ptr<StreamBody> session_detail_body(const Session& session);
// At least what session_detail_body builds for `session` (its built bytes),
// found without building it.
std::size_t session_detail_built_bound(const Session& session);

// {"error": "session not found", "id": id}
Json session_not_found_json(std::string_view id);

// The fixed answers of POST /api/v1/sessions and of the checkpoint route.
Json manual_creation_refusal_json();
Json checkpoints_json();

// ---- Pause, resume and removal ----------------------------------------------
// Pause and resume requests offered to a session's control channel, and what
// a removed session is told. The caller holds the session's read lock.

enum class ControlRequest { Pause, Resume };

// One try-send of the request's action: {"paused"|"resumed": id, "status":
// "ok"} when queued, "channel_full" when the channel is full or has no
// receiving side; {"error": "session not found"} for no session. The session
// itself is not changed.
Json offer_control_request(const Session* session, std::string_view id, ControlRequest request);

// For a session taken out of the store: signals cancellation (when anything
// listens) and returns the names of the files that held it. The session is
// released with its channels, so its live streams end, when its last holder
// lets go.
std::vector<std::string> cancel_removed_session(const Session& session);

// {"deleted": id}, whether or not a session was removed.
Json deleted_json(std::string_view id);

// The whole deletion: save passes held off first (the order every pass
// takes), then the session taken out of the store's map (gone for every later
// look-up, and for every step that holds it: they drop their results), then
// its read lock to tell it, then the files unlinked with no session lock held
// and passes still held off. An unknown id touches no file.
boost::asio::awaitable<Json> delete_session_everywhere(SessionStore store, std::string id);

}  // namespace morva::server
