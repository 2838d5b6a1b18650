#include "views/analytics.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "morva/model/saturating.h"

namespace morva::server {

AnalyticsRow AnalyticsRow::of(const std::string& id, const Session& session) {
  AnalyticsRow row;
  row.id = id;
  row.status = session.status;
  if (session.health_score) row.health = Health{session.health_score->overall, session.health_score->trend};
  if (session.result) row.result_interventions = session.result->intervention_count;
  return row;
}

Json token_row(const AnalyticsRow& session) {
  Json row = Json::object();
  row["session_id"] = session.id;
  row["status"] = session_status_to_json(session.status);
  row["tokens"] = std::uint64_t{0};
  return row;
}

Json cost_row(const AnalyticsRow& session) {
  Json row = Json::object();
  row["cost"] = 0.0;
  row["session_id"] = session.id;
  row["status"] = session_status_to_json(session.status);
  return row;
}

std::optional<Json> health_trend_row(const AnalyticsRow& session) {
  if (!session.health) return std::nullopt;
  Json row = Json::object();
  // The writer puts null for a non-finite real.
  row["overall"] = session.health->overall;
  row["session_id"] = session.id;
  row["trend"] = health_trend_to_json(session.health->trend);
  return row;
}

Json analytics_overview_json(const AnalyticsRows& sessions) {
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

Json analytics_tokens_json(const AnalyticsRows& sessions) {
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(sessions.size());
  for (const AnalyticsRow& session : sessions) rows.push_back(token_row(session));
  return Json::object({{"tokens", std::move(rows)}});
}

Json analytics_costs_json(const AnalyticsRows& sessions) {
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(sessions.size());
  for (const AnalyticsRow& session : sessions) rows.push_back(cost_row(session));
  return Json::object({{"costs", std::move(rows)}});
}

Json analytics_interventions_json(const AnalyticsRows& sessions) {
  std::uint64_t total = 0;
  for (const AnalyticsRow& session : sessions) total = saturating_add(total, session.result_interventions);
  Json out = Json::object();
  out["interventions"] = Json::array();
  out["total"] = total;
  return out;
}

Json analytics_health_json(const AnalyticsRows& sessions) {
  Json rows = Json::array();
  for (const AnalyticsRow& session : sessions) {
    if (std::optional<Json> row = health_trend_row(session)) rows.push_back(std::move(*row));
  }
  return Json::object({{"health_trend", std::move(rows)}});
}

// ---- Status counts ----------------------------------------------------------

StatusCounts count_statuses(const AnalyticsRows& sessions) {
  StatusCounts counts;
  for (const AnalyticsRow& session : sessions) ++counts.by_status[static_cast<std::size_t>(session.status)];
  return counts;
}

}  // namespace morva::server
