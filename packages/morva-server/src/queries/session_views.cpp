/*
 * Turns stored sessions into the JSON objects that the session routes answer with.
 * session_list_json builds one summary row per session through session_summary_json, orders the
 * rows with sort_sessions_newest_first and adds the row count. session_detail_json gives the full
 * pipeline lists for one session. The refusal, not-found and checkpoint answers are fixed objects;
 * only the not-found answer carries an id.
 */
#include "queries/session_views.h"

#include <algorithm>

#include "morva/model/saturating.h"
#include "morva/model/timestamp.h"

namespace morva::server {

namespace {

// The dashboard's default address. The refusal names it whatever port the
// server bound, so the text is the same in every answer.
constexpr std::string_view kDashboardAddress = "http://127.0.0.1:3000";

Json optional_text_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json completed_at_json(const Session& s) {
  return s.completed_at ? Json(date_time_text(*s.completed_at)) : Json(nullptr);
}

Json health_json(const Session& s) {
  return s.health_score ? s.health_score->to_json() : Json(nullptr);
}

// The returned pointer points into `row` and stays valid only while that row is neither changed
// nor moved, which holds within one comparison.
const std::string* sort_key(const Json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("created_at");
  if (it == row.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

Json session_summary_json(std::string_view id, const Session& s) {
  Json pipeline = Json::object();
  // Here the summary uses the stored counter, while session_detail_json counts the events actually
  // kept, so the two answers can give different numbers for one session.
  pipeline["event_count"] = s.event_count;  // the counter, not the kept list
  pipeline["observation_count"] = std::uint64_t(s.observations.size());
  pipeline["detection_count"] = std::uint64_t(s.detections.size());
  pipeline["intervention_count"] = std::uint64_t(s.interventions.size());

  Json row = Json::object();
  row["id"] = std::string(id);
  row["task"] = s.task;
  row["agent_type"] = s.agent_type;
  row["status"] = session_status_to_json(s.status);
  row["created_at"] = date_time_text(s.created_at);
  row["completed_at"] = completed_at_json(s);
  row["health_score"] = health_json(s);
  // Input plus output only: neither cache total is added.
  row["total_tokens"] = saturating_add(s.total_input_tokens, s.total_output_tokens);
  row["tool_calls"] = saturating_sum_of(s.tool_counts);
  row["model"] = optional_text_json(s.model_name);
  row["stop_reason"] = optional_text_json(s.stop_reason);
  row["pipeline"] = std::move(pipeline);
  return row;
}

void sort_sessions_newest_first(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    const std::string* ka = sort_key(a);
    const std::string* kb = sort_key(b);
    // A row with a key sorts before one without; two rows without a key compare equal, so
    // stable_sort leaves them in their given order. Example: keys "b", none, "a" come out as "b",
    // "a", none.
    if (!ka || !kb) return ka != nullptr && kb == nullptr;
    // std::string compares bytes as unsigned chars, a proper prefix first.
    return *ka > *kb;
  });
}

Json session_list_json(const SessionMap& sessions) {
  std::vector<Json> rows;
  rows.reserve(sessions.size());
  // Rows start in the map's own order, which decides the final order among rows with equal or
  // missing keys.
  for (const auto& [id, session] : sessions) rows.push_back(session_summary_json(id, session));
  sort_sessions_newest_first(rows);
  Json out = Json::object();
  out["total"] = std::uint64_t(rows.size());
  out["sessions"] = Json(std::move(rows));
  return out;
}

Json session_detail_json(const Session& s) {
  Json pipeline = Json::object();
  pipeline["observations"] = Json(s.observations);
  pipeline["detections"] = Json(s.detections);
  pipeline["strategy_results"] = Json(s.strategy_results);
  pipeline["interventions"] = Json(s.interventions);
  pipeline["total_observations"] = std::uint64_t(s.observations.size());
  pipeline["total_detections"] = std::uint64_t(s.detections.size());
  pipeline["total_interventions"] = std::uint64_t(s.interventions.size());

  Json out = Json::object();
  out["id"] = s.id;
  out["task"] = s.task;
  out["agent_type"] = s.agent_type;
  out["preset"] = s.preset;
  out["status"] = session_status_to_json(s.status);
  out["created_at"] = date_time_text(s.created_at);
  out["completed_at"] = completed_at_json(s);
  out["health_score"] = health_json(s);
  out["result"] = s.result ? s.result->to_json() : Json(nullptr);
  // Counts only the events kept in the session, not event_count, so this can be smaller than the
  // list row's figure.
  out["event_count"] = std::uint64_t(s.events.size());  // kept events, not the counter
  out["pipeline"] = std::move(pipeline);
  return out;
}

Json session_not_found_json(std::string_view id) {
  Json out = Json::object();
  out["error"] = "session not found";
  out["id"] = std::string(id);
  return out;
}

Json manual_creation_refusal_json() {
  Json out = Json::object();
  out["error"] = "Manual session creation is disabled.";
  out["message"] = "Sessions are created automatically when you use your AI agent.";
  out["how"] = "Just use Claude Code, LangGraph, CrewAI, or any agent normally.";
  // The address is fixed, not taken from the port the server bound, so this text is the same in
  // every answer.
  out["dashboard"] =
      "Open " + std::string(kDashboardAddress) + " to see auto-detected sessions.";
  return out;
}

Json checkpoints_json() {
  Json out = Json::object();
  out["checkpoints"] = Json::array();
  out["message"] = "Checkpoints not yet persisted to API";
  return out;
}

}  // namespace morva::server
