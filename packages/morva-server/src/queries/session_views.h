// The stored record of sessions as the session routes answer it: the list's
// summary rows, the detail object, and the fixed answers of manual creation
// and checkpoints. Plain functions over the record; they change nothing and
// are called under the store's read lock.
#pragma once

#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "morva/server/session/session.h"
#include "morva/server/session/store.h"

namespace morva::server {

// One row of the session list (twelve members).
Json session_summary_json(std::string_view id, const Session& session);

// Stable: rows by their "created_at" text in descending byte order; rows
// without a text "created_at" after all others, in their given order.
void sort_sessions_newest_first(std::vector<Json>& rows);

// {"sessions": rows newest first, "total": n} over the whole store.
Json session_list_json(const SessionMap& sessions);

// The eleven-member detail object; "event_count" is the kept list's length.
Json session_detail_json(const Session& session);
// {"error": "session not found", "id": id}
Json session_not_found_json(std::string_view id);

// The fixed answers of POST /api/v1/sessions and of the checkpoint route.
Json manual_creation_refusal_json();
Json checkpoints_json();

}  // namespace morva::server
