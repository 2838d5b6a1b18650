/*
 * Builds the two status answers from rows taken one per session, and StatusRow::of is the only
 * code here that reads a Session, so everything after it works without a lock. ingest_status folds
 * every row into running totals. agents_status groups the rows by agent type through
 * collect_agent_type_rows and then counts the types marked connected. Every agent-type row starts
 * from unseen_row, so a seen type and an unseen well-known type have the same keys and differ only
 * in counters, time and status.
 */
#include "ingest/status.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "morva/model/timestamp.h"

namespace morva::server {

namespace {

// Well-known coding agents, listed (as "not_detected") before any session of
// theirs has been seen.
constexpr std::array<std::string_view, 11> kKnownAgentTypes{
    "claude-code", "cursor", "antigravity", "langgraph", "crewai", "autogen",
    "aider",       "cline",  "copilot",     "windsurf",  "devin",
};

// The counters start as unsigned 64-bit values because add_one reads them back with
// get<std::uint64_t>.
Json unseen_row(std::string_view agent_type) {
  Json row = Json::object();
  row["agent_type"] = agent_type;
  row["session_count"] = std::uint64_t{0};
  row["active_sessions"] = std::uint64_t{0};
  row["last_seen"] = nullptr;
  row["status"] = "not_detected";
  return row;
}

void add_one(Json& counter) { counter = counter.get<std::uint64_t>() + 1; }

}  // namespace

// The id is not read; last_seen is the completion time when there is one, else the creation time.
StatusRow StatusRow::of(const std::string&, const Session& session) {
  return StatusRow{
      .agent_type = session.agent_type,
      .status = session.status,
      .auto_created = session.task == kLiveSessionTask,
      .last_seen = session.completed_at.value_or(session.created_at),
      .events = session.events.size(),
      .observations = session.observations.size(),
      .detections = session.detections.size(),
      .interventions = session.interventions.size(),
  };
}

Json ingest_status(const StatusRows& sessions) {
  std::uint64_t active = 0;
  std::uint64_t events = 0;
  std::uint64_t observations = 0;
  std::uint64_t detections = 0;
  std::uint64_t interventions = 0;
  std::uint64_t auto_created = 0;
  for (const StatusRow& session : sessions) {
    if (session.status == SessionStatus::Running) ++active;
    if (session.auto_created) ++auto_created;
    events += session.events;
    observations += session.observations;
    detections += session.detections;
    interventions += session.interventions;
  }
  Json answer = Json::object();
  answer["status"] = "ok";
  answer["activeSessions"] = active;
  answer["totalSessions"] = static_cast<std::uint64_t>(sessions.size());
  answer["totalEventsInRing"] = events;
  answer["totalObservations"] = observations;
  answer["totalDetections"] = detections;
  answer["totalInterventions"] = interventions;
  answer["autoCreatedSessions"] = auto_created;
  // With three running sessions the message reads "3 agent(s) being monitored"; with none it reads
  // the waiting text.
  answer["message"] = active > 0 ? std::to_string(active) + " agent(s) being monitored"
                                 : std::string("Waiting for agent activity...");
  return answer;
}

std::map<std::string, Json> collect_agent_type_rows(const StatusRows& sessions) {
  std::map<std::string, Json> rows;
  for (const StatusRow& session : sessions) {
    // try_emplace adds an empty Json for a new type, and unseen_row then fills it so add_one finds
    // numbers to increment.
    auto [row, inserted] = rows.try_emplace(session.agent_type);
    if (inserted) row->second = unseen_row(session.agent_type);
    Json& fields = row->second;
    add_one(fields["session_count"]);
    if (session.status == SessionStatus::Running) add_one(fields["active_sessions"]);
    // Several sessions of one type: the last one walked gives the time.
    fields["last_seen"] = date_time_text(session.last_seen);
    // A type with any session counts as connected even when none of its sessions runs, so
    // active_sessions can be 0 on a connected row.
    fields["status"] = "connected";
  }
  // Known types go in after the session types, and try_emplace leaves a type that was already seen
  // with its counts.
  for (std::string_view known : kKnownAgentTypes) {
    auto [row, inserted] = rows.try_emplace(std::string(known));
    if (inserted) row->second = unseen_row(known);
  }
  return rows;
}

Json agents_status(const StatusRows& sessions) {
  std::map<std::string, Json> rows = collect_agent_type_rows(sessions);
  Json agents = Json::array();
  std::uint64_t detected = 0;
  for (auto& [agent_type, row] : rows) {
    // Only the session loop of collect_agent_type_rows writes "connected", so this counts the
    // types that have at least one session.
    if (row["status"] == "connected") ++detected;
    agents.push_back(std::move(row));
  }
  Json answer = Json::object();
  answer["agents"] = std::move(agents);
  answer["total_agent_types_detected"] = detected;
  return answer;
}

}  // namespace morva::server
