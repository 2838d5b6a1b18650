#include "views/analytics.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "morva/model/saturating.h"

namespace morva::server {

Json token_row(const std::string& id, const Session& session) {
  Json row = Json::object();
  row["session_id"] = id;
  row["status"] = session_status_to_json(session.status);
  row["tokens"] = std::uint64_t{0};
  return row;
}

Json cost_row(const std::string& id, const Session& session) {
  Json row = Json::object();
  row["cost"] = 0.0;
  row["session_id"] = id;
  row["status"] = session_status_to_json(session.status);
  return row;
}

std::optional<Json> health_trend_row(const std::string& id, const Session& session) {
  if (!session.health_score) return std::nullopt;
  Json row = Json::object();
  // The writer puts null for a non-finite real.
  row["overall"] = session.health_score->overall;
  row["session_id"] = id;
  row["trend"] = health_trend_to_json(session.health_score->trend);
  return row;
}

Json analytics_overview_json(const SessionsView& sessions) {
  const StatusCounts counts = count_statuses(sessions);
  Json out = Json::object();
  out["avg_health"] = 1.0;
  out["completed"] = counts[SessionStatus::Completed];
  out["interventions_total"] = std::uint64_t{0};
  out["running"] = counts[SessionStatus::Running];
  out["total_cost"] = 0.0;
  out["total_sessions"] = static_cast<std::uint64_t>(sessions.size());
  out["total_tokens"] = std::uint64_t{0};
  return out;
}

Json analytics_tokens_json(const SessionsView& sessions) {
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(sessions.size());
  for (const auto& [id, session] : sessions) rows.push_back(token_row(id, session));
  return Json::object({{"tokens", std::move(rows)}});
}

Json analytics_costs_json(const SessionsView& sessions) {
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(sessions.size());
  for (const auto& [id, session] : sessions) rows.push_back(cost_row(id, session));
  return Json::object({{"costs", std::move(rows)}});
}

Json analytics_interventions_json(const SessionsView& sessions) {
  std::uint64_t total = 0;
  for (const auto& [id, session] : sessions) {
    if (session.result) total = saturating_add(total, session.result->intervention_count);
  }
  Json out = Json::object();
  out["interventions"] = Json::array();
  out["total"] = total;
  return out;
}

Json analytics_health_json(const SessionsView& sessions) {
  Json rows = Json::array();
  for (const auto& [id, session] : sessions) {
    if (std::optional<Json> row = health_trend_row(id, session)) rows.push_back(std::move(*row));
  }
  return Json::object({{"health_trend", std::move(rows)}});
}

// ---- Status counts ----------------------------------------------------------

StatusCounts count_statuses(const SessionsView& sessions) {
  StatusCounts counts;
  for (const auto& [id, session] : sessions) ++counts.by_status[static_cast<std::size_t>(session.status)];
  return counts;
}

}  // namespace morva::server
