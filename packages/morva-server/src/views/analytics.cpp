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

Json analytics_overview_json(const SessionMap& sessions) {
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

Json analytics_tokens_json(const SessionMap& sessions) {
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(sessions.size());
  for (const auto& [id, session] : sessions) rows.push_back(token_row(id, session));
  return Json::object({{"tokens", std::move(rows)}});
}

Json analytics_costs_json(const SessionMap& sessions) {
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(sessions.size());
  for (const auto& [id, session] : sessions) rows.push_back(cost_row(id, session));
  return Json::object({{"costs", std::move(rows)}});
}

Json analytics_interventions_json(const SessionMap& sessions) {
  std::uint64_t total = 0;
  for (const auto& [id, session] : sessions) {
    if (session.result) total = saturating_add(total, session.result->intervention_count);
  }
  Json out = Json::object();
  out["interventions"] = Json::array();
  out["total"] = total;
  return out;
}

Json analytics_health_json(const SessionMap& sessions) {
  Json rows = Json::array();
  for (const auto& [id, session] : sessions) {
    if (std::optional<Json> row = health_trend_row(id, session)) rows.push_back(std::move(*row));
  }
  return Json::object({{"health_trend", std::move(rows)}});
}

// ---- Status counts ----------------------------------------------------------

namespace {

// Chains walked side by side, and the fewest sessions per chain worth the
// few look-ups that start one: below that the plain walk is as fast.
constexpr std::size_t kChains = 8;
constexpr std::size_t kSessionsPerChain = 64;

using Entry = SessionMap::value_type;

}  // namespace

StatusCounts count_statuses(const SessionMap& sessions) {
  StatusCounts counts;
  if (sessions.empty()) return counts;

  // Where the chains start: the list's first entry and the first entry of one
  // bucket in each slice of the bucket table. Each start is an entry of the
  // one list, so the starts cut it into pieces that cover it exactly once: a
  // chain runs from its start to the next start it meets, or to the end.
  std::array<SessionMap::const_iterator, kChains> chains;
  std::array<const Entry*, kChains> starts{};
  std::size_t n = 0;
  chains[n] = sessions.begin();
  starts[n++] = &*sessions.begin();
  const std::size_t wanted = std::min(kChains, sessions.size() / kSessionsPerChain);
  const std::size_t buckets = sessions.bucket_count();
  for (std::size_t slice = 1; slice < wanted; ++slice) {
    for (std::size_t b = slice * buckets / wanted; b < (slice + 1) * buckets / wanted; ++b) {
      auto local = sessions.begin(b);
      if (local == sessions.end(b)) continue;
      const Entry* entry = &*local;
      bool known = false;
      for (std::size_t k = 0; k < n; ++k) known = known || starts[k] == entry;
      if (!known) {
        chains[n] = sessions.find(entry->first);
        starts[n++] = entry;
      }
      break;
    }
  }
  // A one-word filter of the starts' addresses spares most steps the
  // comparison with every start.
  const auto filter_bit = [](const Entry* entry) {
    return std::uint64_t{1} << ((reinterpret_cast<std::uintptr_t>(entry) >> 4) & 63);
  };
  std::uint64_t filter = 0;
  for (std::size_t k = 0; k < n; ++k) filter |= filter_bit(starts[k]);
  const auto is_start = [&](const Entry* entry) {
    if ((filter & filter_bit(entry)) == 0) return false;
    bool found = false;
    for (std::size_t k = 0; k < n; ++k) found = found || starts[k] == entry;
    return found;
  };

  // Advance every live chain one step per round, so their loads are in
  // flight together; a chain ends at the end of the list or another start.
  std::size_t live = n;
  while (live > 0) {
    for (std::size_t k = 0; k < live;) {
      ++counts.by_status[static_cast<std::size_t>(chains[k]->second.status)];
      ++chains[k];
      if (chains[k] == sessions.end() || is_start(&*chains[k])) {
        chains[k] = chains[--live];
      } else {
        ++k;
      }
    }
  }
  return counts;
}

}  // namespace morva::server
