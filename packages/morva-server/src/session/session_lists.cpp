/*
 * Cuts client-supplied names and text to byte bounds and appends to a session's bounded maps, sets
 * and lists. count_name and add_name store each name through stored_name, so a long name and its
 * cut form share one entry. store_event and trim_findings drop the oldest items once their caps
 * are passed.
 */
#include "session/session_lists.h"

#include <string>

#include "morva/model/saturating.h"
#include "morva/model/unicode.h"

namespace morva::server {

std::string stored_text(std::string_view text, std::size_t max_bytes) {
  return std::string(utf8_prefix_bytes(text, max_bytes));
}

std::string stored_name(std::string_view name) { return stored_text(name, kMaxStoredNameBytes); }

bool count_name(std::map<std::string, std::uint64_t>& counts, std::string_view name) {
  const std::string key = stored_name(name);
  if (auto it = counts.find(key); it != counts.end()) {
    it->second = saturating_add(it->second, 1);
    return true;
  }
  // A name already held keeps counting even when the map is full; only a new name is refused,
  // returning false.
  if (counts.size() >= kMaxStoredNames) return false;
  counts.emplace(key, 1);
  return true;
}

void add_name(std::set<std::string>& names, std::string_view name) {
  if (names.size() >= kMaxStoredNames) return;
  names.insert(stored_name(name));
}

void count_tool_call(Session& session, std::string_view tool, bool failed) {
  if (count_name(session.tool_counts, tool) && failed) count_name(session.tool_errors, tool);
}

void send_live(const Session& session, const AgentEvent& event) { session.events_tx.send(event); }

void store_event(Session& session, AgentEvent event, std::optional<std::string_view> hook_name) {
  session.events.push_back(std::move(event),
                           hook_name ? std::optional<std::string>(stored_name(*hook_name)) : std::nullopt);
  // Each call adds one event, so one pop is enough: 1001 after the push becomes 1000.
  if (session.events.size() > kKeptEvents) session.events.pop_front();
}

void trim_findings(Session& session) {
  // The three lists share kKeptFindings, and a pass may add several entries, so each list loops
  // until it is within the cap.
  for (KeptFindings* findings : {&session.detections, &session.strategy_results, &session.interventions}) {
    while (findings->size() > kKeptFindings) findings->pop_front();
  }
}

}  // namespace morva::server
