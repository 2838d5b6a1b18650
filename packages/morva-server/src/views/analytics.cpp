/*
 * Builds the analytics answers in two ways: as Json values from rows already copied out of the
 * store, and as text streamed from a cursor over the store. The member templates at the top write
 * each row's keys once, for either a JsonRow or a TextRow, so both forms share one list of keys
 * and one order. Both totals answers count through AnalyticsTotals::add, whether they start from a
 * row list or from a pass over the store. A list answer wraps its rows in an open text and a close
 * text built from list_key.
 */
#include "views/analytics.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/json_rows.h"
#include "http/answer_body.h"
#include "morva/model/saturating.h"
#include "session/store_listing.h"

namespace morva::server {

namespace {

// Each row's members once, for both forms (base/json_rows.h), in ascending
// byte order of their keys.
template <class Row>
void token_members(Row& row, std::string_view id, SessionStatus status) {
  // Calls must stay in ascending key order, as the comment above requires; tokens is always 0
  // because nothing per session is read for it.
  row.text("session_id", id);
  row.text("status", session_status_text(status));
  row.number("tokens", 0);
}

template <class Row>
void cost_members(Row& row, std::string_view id, SessionStatus status) {
  // cost is always 0.0, and "cost" sorts before "session_id", so it is written first.
  row.real_or_null("cost", 0.0);
  row.text("session_id", id);
  row.text("status", session_status_text(status));
}

template <class Row>
void health_members(Row& row, std::string_view id, double overall, HealthTrend trend) {
  // overall is the only figure here taken from the session; the trend is written as its name text.
  row.real_or_null("overall", overall);
  row.text("session_id", id);
  row.text("trend", health_trend_name(trend));
}

}  // namespace

// Copies out only what the answers read, so the row no longer needs the session or its lock;
// health stays empty without a score, and result_interventions stays 0 without a result.
AnalyticsRow AnalyticsRow::of(const std::string& id, const Session& session) {
  AnalyticsRow row;
  row.id = id;
  row.status = session.status;
  if (session.health_score) row.health = Health{session.health_score->overall, session.health_score->trend};
  if (session.result) row.result_interventions = session.result->intervention_count;
  return row;
}

Json token_row(const AnalyticsRow& session) {
  Json out = Json::object();
  JsonRow row(out);
  token_members(row, session.id, session.status);
  return out;
}

Json cost_row(const AnalyticsRow& session) {
  Json out = Json::object();
  JsonRow row(out);
  cost_members(row, session.id, session.status);
  return out;
}

// Only this row kind can be absent, so analytics_health_json may produce fewer rows than there are
// sessions.
std::optional<Json> health_trend_row(const AnalyticsRow& session) {
  if (!session.health) return std::nullopt;
  Json out = Json::object();
  JsonRow row(out);
  health_members(row, session.id, session.health->overall, session.health->trend);
  return out;
}

// Goes through the same AnalyticsTotals::add as the store pass, then uses the totals overload, so
// both paths give one shape.
Json analytics_overview_json(const AnalyticsRows& sessions) {
  AnalyticsTotals totals;
  for (const AnalyticsRow& session : sessions) totals.add(session.status, session.result_interventions);
  return analytics_overview_json(totals);
}

Json analytics_tokens_json(const AnalyticsRows& sessions) {
  Json rows = Json::array();
  // Every session yields a token row, so the reserve is exact; the health list cannot reserve this
  // way because it skips rows.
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
  AnalyticsTotals totals;
  for (const AnalyticsRow& session : sessions) totals.add(session.status, session.result_interventions);
  return analytics_interventions_json(totals);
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
  // The index is the status's integer value, so every SessionStatus value must be below
  // by_status's 6 slots.
  for (const AnalyticsRow& session : sessions) ++counts.by_status[static_cast<std::size_t>(session.status)];
  return counts;
}

}  // namespace morva::server

// ---- As served ----------------------------------------------------------------

namespace morva::server {

namespace {

// 0 without a result, the same rule AnalyticsRow::of keeps.
std::uint64_t result_interventions(const Session& session) {
  return session.result ? session.result->intervention_count : 0;
}

// What an answer's rows read of a session, written under its read lock.
bool write_list_row(AnalyticsList list, std::string& out, std::string_view id, const Session& session) {
  // An unscored session is skipped before any TextRow is made, so nothing is written for it, and
  // false tells the caller no row went out.
  if (list == AnalyticsList::Health && !session.health_score) return false;
  TextRow row(out);
  switch (list) {
    case AnalyticsList::Tokens: token_members(row, id, session.status); break;
    case AnalyticsList::Costs: cost_members(row, id, session.status); break;
    case AnalyticsList::Health:
      health_members(row, id, session.health_score->overall, session.health_score->trend);
      break;
  }
  return true;
}

// Health leaves the switch and reaches the return below, so it, and any value outside the enum,
// gets "health_trend".
const char* list_key(AnalyticsList list) {
  switch (list) {
    case AnalyticsList::Tokens: return "tokens";
    case AnalyticsList::Costs: return "costs";
    case AnalyticsList::Health: break;
  }
  return "health_trend";
}

}  // namespace

// Interventions saturate: (2^64-2) + 5 gives 2^64-1 instead of wrapping round to 3.
void AnalyticsTotals::add(SessionStatus status, std::uint64_t interventions) {
  ++statuses.by_status[static_cast<std::size_t>(status)];
  ++sessions;
  result_interventions = saturating_add(result_interventions, interventions);
}

boost::asio::awaitable<AnalyticsTotals> read_analytics_totals(SessionStore store) {
  AnalyticsTotals totals;
  // The lambda holds totals by reference; totals lives in this coroutine's frame until read_each
  // has finished.
  co_await store.read_each([&totals](const std::string&, const Session& session) {
    totals.add(session.status, result_interventions(session));
  });
  co_return totals;
}

// Only completed, running and total_sessions come from totals; interventions_total is written as 0
// here, and the summed count appears only in the interventions answer.
Json analytics_overview_json(const AnalyticsTotals& totals) {
  Json out = Json::object();
  out["avg_health"] = 1.0;
  out["completed"] = totals.statuses[SessionStatus::Completed];
  out["interventions_total"] = std::uint64_t{0};
  out["running"] = totals.statuses[SessionStatus::Running];
  out["total_cost"] = 0.0;
  out["total_sessions"] = totals.sessions;
  out["total_tokens"] = std::uint64_t{0};
  return out;
}

Json analytics_interventions_json(const AnalyticsTotals& totals) {
  Json out = Json::object();
  out["interventions"] = Json::array();
  out["total"] = totals.result_interventions;
  return out;
}

// For Tokens the text opens as {"tokens":[, each row writer adds one row or skips it, and close
// appends ]}; the count passed to close is not read.
boost::asio::awaitable<HttpResponse> analytics_list_response(SessionStore store, AnalyticsList list) {
  StoreRowsText text{
      .open = std::string("{\"") + list_key(list) + "\":[",
      .row = [list](std::string& out, const StoredSession& handle,
                    const Session& session) { return write_list_row(list, out, handle.id(), session); },
      .close = [](std::string& out, std::uint64_t) { out += "]}"; },
  };
  co_return streamed_json_response(
      store_rows_body(std::move(store), StoreOrder::Map, std::move(text), co_await boost::asio::this_coro::executor),
      std::nullopt);
}

}  // namespace morva::server
