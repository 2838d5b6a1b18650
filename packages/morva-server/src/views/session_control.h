// Pause and resume requests offered to a session's control channel, and the
// removal of a session from the store. Plain functions over the store's map;
// the caller holds the lock (read for offers, write for removal).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morva/model/json.h"
#include "session/store.h"

namespace morva::server {

enum class ControlRequest { Pause, Resume };

// One try-send of the request's action: {"paused"|"resumed": id, "status":
// "ok"} when queued, "channel_full" when the channel is full or has no
// receiving side; {"error": "session not found"} for an unknown id. The
// session itself is not changed.
Json offer_control_request(const SessionMap& sessions, std::string_view id,
                           ControlRequest request);

// Signals cancellation (when anything listens), removes the session and
// releases it with its channels, so its live streams end. Returns the names
// of the files that held it; nullopt for an unknown id (nothing changes).
std::optional<std::vector<std::string>> remove_session(SessionMap& sessions,
                                                       const std::string& id);

// {"deleted": id}, whether or not a session was removed.
Json deleted_json(std::string_view id);

// The whole deletion: save passes held off first (the order every pass
// takes), then the store's write lock for the removal only, then the files
// unlinked with the store free again and passes still held off. An unknown id
// touches no file.
boost::asio::awaitable<Json> delete_session_everywhere(SessionStore store, std::string id);

}  // namespace morva::server
