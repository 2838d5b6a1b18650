// The bounded lists of a session and how ingest appends to them. Every cap
// lives here with its reason, and every append goes through these helpers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/model/agent_event.h"
#include "session/session.h"

namespace morva::server {

// The events a session keeps in memory (each with its hook name, if any).
inline constexpr std::size_t kKeptEvents = 1000;
// Watcher outputs kept for detection passes and health: single-event ingest
// stores outputs only; batch ingest also stores a signal map per event, so it
// keeps more.
inline constexpr std::size_t kKeptObservations = 200;
inline constexpr std::size_t kKeptBatchObservations = 500;
// Detection, strategy and intervention entries: the lists views and the
// credential scan walk on every pass.
inline constexpr std::size_t kKeptFindings = 100;
// Prompts kept for the token estimate and the prompt views.
inline constexpr std::size_t kKeptPrompts = 50;
// Context pressure readings (one per compaction): the newest are what the
// statistics and rules read, and an agent compacts a few times an hour.
inline constexpr std::size_t kKeptPressureReadings = 10'000;

// Bounds of what a client grows by naming things. Every name below comes
// from a request body of up to 2 MiB, and the session keeps it for its whole
// life and writes it into every save of its file (see kMaxSessionFileBytes).
//
// Tool, hook, model and category names identify, they never carry prose: the
// real ones are under 100 bytes. Longer names are cut (at a UTF-8 boundary).
inline constexpr std::size_t kMaxStoredNameBytes = 256;
// Distinct names per count map (tool calls, tool errors) and in the sets of
// looped tools and detection categories. An agent uses a few dozen tools; a
// new name beyond the bound is not added (its calls still count in
// event_count), while names already held keep counting.
inline constexpr std::size_t kMaxStoredNames = 1000;
// The task (the session's first prompt, shown in every list row). Longer
// prompts keep their opening; the full prompt stays in its event.
inline constexpr std::size_t kMaxTaskBytes = 64 * 1024;
// The client's part of a stop or failure reason (the server's own suffix
// follows it uncut).
inline constexpr std::size_t kMaxStopReasonBytes = 4 * 1024;

// A session id names its session in every path that reaches it: even
// percent-encoded, three bytes to the byte, it must leave room in the 64 KiB
// request head, or the session could be stored but never deleted through the
// API (431). The session also keeps copies of it (the store's key, the file
// name, every row that lists it). The agents' ids are 36-byte UUIDs; a longer
// id is refused before anything is stored, and a file holding one is not
// loaded.
inline constexpr std::size_t kMaxSessionIdBytes = 1024;

// `name` cut to kMaxStoredNameBytes.
std::string stored_name(std::string_view name);
// `text` cut to `max_bytes`.
std::string stored_text(std::string_view text, std::size_t max_bytes);

// One more for `name` (cut to kMaxStoredNameBytes), stopping at the largest
// count; a name the map does not hold is added only while it holds fewer
// than kMaxStoredNames. False when the name was not counted.
bool count_name(std::map<std::string, std::uint64_t>& counts, std::string_view name);
// Adds `name` (cut) while the set holds fewer than kMaxStoredNames.
void add_name(std::set<std::string>& names, std::string_view name);

// One tool call, failed or not: counted under its cut name in tool_counts,
// and in tool_errors when it failed and tool_counts holds its name (an error
// is never counted for a call that is not).
void count_tool_call(Session& session, std::string_view tool, bool failed);

// Appends `value`, then drops the oldest items until at most `cap` remain.
template <class List, class T>
void push_capped(List& list, T&& value, std::size_t cap) {
  list.push_back(std::forward<T>(value));
  if (list.size() > cap) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap));
}

// Drops the oldest items until at most `cap` remain.
template <class List>
void trim_oldest(List& list, std::size_t cap) {
  if (list.size() <= cap) return;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap));
}

// Sends `event` to the session's live streams; its text is written only
// when someone listens.
void send_live(const Session& session, const AgentEvent& event);

// Appends the event with its hook name (cut), when given. Past kKeptEvents the
// oldest event goes with its name; no other event moves (kept_events.h).
void store_event(Session& session, AgentEvent event, std::optional<std::string_view> hook_name);

// After a detection pass: each finding list drops its oldest entries until at
// most kKeptFindings remain (a pass may add many entries at once).
void trim_findings(Session& session);

}  // namespace morva::server
