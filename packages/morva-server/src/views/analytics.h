// Store-wide analytics: counts by status, a token and a cost row per session,
// the intervention total and a health row per scored session.
//
// Several figures are fixed, not computed: `total_tokens`, `tokens` and
// `interventions_total` are 0, `total_cost` and `cost` 0.0, `avg_health` 1.0,
// `interventions` empty. Rows come in the map's own order, unsorted.
//
// Each builder walks the sessions once and is called with their read locks
// held; its answer owns copies of what it read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "morva/model/json.h"
#include "session/session.h"
#include "session/store.h"

namespace morva::server {

Json token_row(const std::string& id, const Session& session);
Json cost_row(const std::string& id, const Session& session);
// nullopt for a session without a health score.
std::optional<Json> health_trend_row(const std::string& id, const Session& session);

// {avg_health, completed, interventions_total, running, total_cost, total_sessions, total_tokens}.
Json analytics_overview_json(const SessionsView& sessions);
// {tokens: [token_row...]}.
Json analytics_tokens_json(const SessionsView& sessions);
// {costs: [cost_row...]}.
Json analytics_costs_json(const SessionsView& sessions);
// {interventions: [], total}: `total` sums the run results' intervention
// counts and stops at 2^64-1 rather than wrapping round.
Json analytics_interventions_json(const SessionsView& sessions);
// {health_trend: [health_trend_row...]}.
Json analytics_health_json(const SessionsView& sessions);

// ---- Status counts ----------------------------------------------------------
// How many sessions of the store hold each status.

struct StatusCounts {
  std::array<std::uint64_t, 6> by_status{};  // indexed by SessionStatus

  std::uint64_t operator[](SessionStatus status) const { return by_status[static_cast<std::size_t>(status)]; }
};

StatusCounts count_statuses(const SessionsView& sessions);

}  // namespace morva::server
