// Store-wide analytics: counts by status, a token and a cost row per session,
// the intervention total and a health row per scored session.
//
// Several figures are fixed, not computed: `total_tokens`, `tokens` and
// `interventions_total` are 0, `total_cost` and `cost` 0.0, `avg_health` 1.0,
// `interventions` empty. Rows come in the map's own order, unsorted.
//
// Each builder walks the map once and is called with the store's read lock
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
Json analytics_overview_json(const SessionMap& sessions);
// {tokens: [token_row...]}.
Json analytics_tokens_json(const SessionMap& sessions);
// {costs: [cost_row...]}.
Json analytics_costs_json(const SessionMap& sessions);
// {interventions: [], total}: `total` sums the run results' intervention
// counts and stops at 2^64-1 rather than wrapping round.
Json analytics_interventions_json(const SessionMap& sessions);
// {health_trend: [health_trend_row...]}.
Json analytics_health_json(const SessionMap& sessions);

// ---- Status counts ----------------------------------------------------------
// How many sessions of the store hold each status.
//
// The store is a hash map whose entries form one linked list: a plain walk
// waits for each entry's link before it can load the next, one memory
// latency per session, and that chain is most of what the analytics overview
// costs. The count here walks the list as several independent chains at once
// (started at entries found through the bucket table), so the loads of
// different chains overlap (`bench/analytics.sh`). Counts need no order;
// every listing that emits rows walks the map in its own order.

struct StatusCounts {
  std::array<std::uint64_t, 6> by_status{};  // indexed by SessionStatus

  std::uint64_t operator[](SessionStatus status) const { return by_status[static_cast<std::size_t>(status)]; }
};

// Called with the store's read lock held.
StatusCounts count_statuses(const SessionMap& sessions);

}  // namespace morva::server
