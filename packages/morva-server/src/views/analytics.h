// Store-wide analytics: counts by status, a token and a cost row per session,
// the intervention total and a health row per scored session.
//
// Several figures are fixed, not computed: `total_tokens`, `tokens` and
// `interventions_total` are 0, `total_cost` and `cost` 0.0, `avg_health` 1.0,
// `interventions` empty. Rows come in the map's own order, unsorted.
//
// Each builder walks the rows once, with no lock held: every row was read
// under its own session's read lock (session/session_rows.h). The routes
// serve the same bytes without building them: the per-session lists are
// written row by row from a cursor over the store (session/store_listing.h),
// as large as the store is, and the totals are counted in one pass.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_message.h"
#include "morva/model/health_score.h"
#include "morva/model/json.h"
#include "session/session.h"
#include "session/session_rows.h"
#include "session/store.h"

namespace morva::server {

// What the analytics answers read of one session.
struct AnalyticsRow {
  struct Health {
    double overall = 0.0;
    HealthTrend trend = HealthTrend::Stable;
  };

  std::string id;
  SessionStatus status = SessionStatus::Pending;
  std::optional<Health> health;  // none for an unscored session
  // The run result's intervention count; 0 without a result.
  std::uint64_t result_interventions = 0;

  static AnalyticsRow of(const std::string& id, const Session& session);
};

using AnalyticsRows = SessionRows<AnalyticsRow>;

Json token_row(const AnalyticsRow& row);
Json cost_row(const AnalyticsRow& row);
// nullopt for a session without a health score.
std::optional<Json> health_trend_row(const AnalyticsRow& row);

// {avg_health, completed, interventions_total, running, total_cost, total_sessions, total_tokens}.
Json analytics_overview_json(const AnalyticsRows& sessions);
// {tokens: [token_row...]}.
Json analytics_tokens_json(const AnalyticsRows& sessions);
// {costs: [cost_row...]}.
Json analytics_costs_json(const AnalyticsRows& sessions);
// {interventions: [], total}: `total` sums the run results' intervention
// counts and stops at 2^64-1 rather than wrapping round.
Json analytics_interventions_json(const AnalyticsRows& sessions);
// {health_trend: [health_trend_row...]}.
Json analytics_health_json(const AnalyticsRows& sessions);

// ---- Status counts ----------------------------------------------------------
// How many sessions of the store hold each status.

struct StatusCounts {
  std::array<std::uint64_t, 6> by_status{};  // indexed by SessionStatus

  std::uint64_t operator[](SessionStatus status) const { return by_status[static_cast<std::size_t>(status)]; }
};

StatusCounts count_statuses(const AnalyticsRows& sessions);

// ---- As served ----------------------------------------------------------------

// What the overview and the interventions answer of the whole store: counts
// that need no row kept per session.
struct AnalyticsTotals {
  StatusCounts statuses;
  std::uint64_t sessions = 0;
  std::uint64_t result_interventions = 0;  // stops at 2^64-1

  void add(SessionStatus status, std::uint64_t interventions);
};

// Every session of the store counted, each under its own read lock.
boost::asio::awaitable<AnalyticsTotals> read_analytics_totals(SessionStore store);
Json analytics_overview_json(const AnalyticsTotals& totals);
Json analytics_interventions_json(const AnalyticsTotals& totals);

// The answers whose rows grow with the store.
enum class AnalyticsList { Tokens, Costs, Health };

// The answer of /analytics/tokens, /costs or /health: byte for byte the
// builder's over the sessions whose rows are written, in the map's order; a
// session removed before its row is written is left out. Written from a
// cursor over the store's map order; a reader costs its cursor and one
// frame, so it is never refused.
boost::asio::awaitable<HttpResponse> analytics_list_response(SessionStore store, AnalyticsList list);

}  // namespace morva::server
