// The kept watcher outputs and their health factors, kept in step: after any
// sequence of capped pushes the factors equal a fresh fold of what is kept.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "session/health_score.h"
#include "morva/model/signal_keys.h"
#include "session/observation_log.h"
#include "support/health_folds.h"

namespace morva::server {
namespace {

Json obs(const char* dimension, const char* key, Json value) {
  return Json{{"dimension", dimension}, {key, std::move(value)}};
}

// Equal factor by factor, NaN equal to NaN (a NaN factor is a legitimate state).
void expect_same_factors(const HealthDimensions& got, const HealthDimensions& want, const std::string& where) {
  const double HealthDimensions::*factors[] = {
      &HealthDimensions::token_efficiency, &HealthDimensions::latency,         &HealthDimensions::cost,
      &HealthDimensions::accuracy,         &HealthDimensions::orchestration,   &HealthDimensions::security,
      &HealthDimensions::reliability,      &HealthDimensions::context_quality, &HealthDimensions::compliance,
  };
  for (auto factor : factors) {
    const double a = got.*factor, b = want.*factor;
    EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << where << ": " << a << " vs " << b;
  }
  EXPECT_FALSE(got.communication || got.memory || got.diversity) << where;
}

// The kept signals read the kept outputs exactly as a fresh reading would:
// same order, same values, same index of keys.
void expect_signals_of(const ObservationLog& log, const std::string& where) {
  const std::vector<Json> outputs(log.items().begin(), log.items().end());
  const SignalList fresh = SignalList::refer_to(outputs);
  const SignalList& kept = log.signals();
  ASSERT_EQ(kept.size(), fresh.size()) << where;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Compared as text: a NaN member is unequal to itself.
    EXPECT_EQ(to_json_compact(kept[i].to_json()), to_json_compact(outputs[i])) << where << ", signal " << i;
    EXPECT_EQ(kept[i].key_mask(), fresh[i].key_mask()) << where << ", signal " << i;
  }
  for (const SignalKey& key : signal_key::kAll) {
    std::vector<std::ptrdiff_t> got, want;
    for (const Signal* s : kept.with({key})) got.push_back(s - kept.begin());
    for (const Signal* s : fresh.with({key})) want.push_back(s - fresh.begin());
    EXPECT_EQ(got, want) << where << ", key " << key.text;
  }
  EXPECT_EQ(to_json_compact(Json(kept.json())), to_json_compact(Json(outputs))) << where;
}

// Lookups by several keys at once: every signal holding any of them, once
// each, in list order (keys repeated, in any order).
void expect_merged_lookups(const ObservationLog& log, const std::string& where) {
  const SignalList& kept = log.signals();
  const auto& all = signal_key::kAll;
  for (std::size_t a = 0; a < all.size(); ++a) {
    for (std::size_t b = 0; b < all.size(); ++b) {
      const SignalKey third = all[(a * 7 + b) % all.size()];
      std::vector<std::ptrdiff_t> got, want;
      for (const Signal* s : kept.with({all[a], all[b], third})) got.push_back(s - kept.begin());
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].contains(all[a]) || kept[i].contains(all[b]) || kept[i].contains(third)) {
          want.push_back(static_cast<std::ptrdiff_t>(i));
        }
      }
      ASSERT_EQ(got, want) << where << ", keys " << all[a].text << " " << all[b].text << " " << third.text;
    }
  }
}

struct PushCase {
  const char* name;
  std::vector<Json> pushes;
  std::size_t cap;
  double token_efficiency;  // the factor the case is about
};

const PushCase kPushCases[] = {
    {"the only setter dropped: back to neutral",
     {obs("token", "cache_hit_rate", 0.2), obs("latency", "avg_ms", 100), obs("cost", "cost_per_turn", 1)}, 2, 1.0},
    {"an older setter dropped, the newer one stays",
     {obs("token", "cache_hit_rate", 0.2), obs("token", "cache_hit_rate", 0.4), obs("cost", "cost_per_turn", 1)}, 2,
     0.4},
    {"the newest setter kept while older ones go",
     {obs("token", "cache_hit_rate", 0.2), obs("token", "cache_hit_rate", 0.4), obs("token", "cache_hit_rate", 0.6)},
     1, 0.6},
    {"an output without the metric sets nothing",
     {obs("token", "cache_hit_rate", 0.2), obs("token", "other", 0.9)}, 1, 1.0},
    {"a cap of zero keeps nothing", {obs("token", "cache_hit_rate", 0.2)}, 0, 1.0},
};

TEST(ObservationLog, DroppedOutputsUndoOnlyTheFactorsTheyDecided) {
  for (const PushCase& c : kPushCases) {
    ObservationLog log;
    for (const Json& output : c.pushes) log.push(output, c.cap);
    EXPECT_EQ(log.factors().token_efficiency, c.token_efficiency) << c.name;
    expect_same_factors(log.factors(), testing::dimension_factors(log.items()), c.name);
  }
}

// Random pushes over every dimension the score reads (with metrics of the
// wrong type, NaN and outputs that are not objects among them), under caps
// small enough that setters are dropped all the time.
TEST(ObservationLog, FactorsAlwaysEqualAFreshFoldOfTheKeptOutputs) {
  const std::vector<Json> kinds = {
      obs("token", "cache_hit_rate", 0.3),        obs("token", "cache_hit_rate", "0.9"),
      obs("latency", "avg_ms", 2500),             obs("latency", "p50_ms", 9000),
      obs("cost", "cost_per_turn", 0.5),          obs("cost", "cost_per_turn", std::nan("")),
      obs("orchestration", "multi_agent_score", 0.2), obs("security", "issues_found", 2),
      obs("security", "issues_found", 0),         obs("security", "issues_found", -1),
      obs("context_quality", "context_ratio", 0.9), Json::array(), Json{{"cache_hit_rate", 0.1}},
  };
  std::mt19937 random(20261212);
  for (std::size_t cap : {1u, 3u, 7u, 200u}) {
    ObservationLog log;
    for (int step = 0; step < 2000; ++step) {
      Json output = kinds[random() % kinds.size()];
      if (output.is_object() && output.contains("cache_hit_rate") && output["cache_hit_rate"].is_number()) {
        output["cache_hit_rate"] = static_cast<double>(random() % 100) / 100.0;
      }
      log.push(std::move(output), cap);
      ASSERT_LE(log.size(), cap);
      const std::string where = "cap " + std::to_string(cap) + ", step " + std::to_string(step);
      expect_same_factors(log.factors(), testing::dimension_factors(log.items()), where);
      expect_signals_of(log, where);
      if (step % 97 == 0) expect_merged_lookups(log, where);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(ObservationLog, AssignAndClearStartAFreshLog) {
  ObservationLog log{obs("token", "cache_hit_rate", 0.5)};
  EXPECT_EQ(log.factors().token_efficiency, 0.5);
  log.assign({obs("security", "issues_found", 1), obs("token", "cache_hit_rate", 0.25)});
  log.push(obs("cost", "cost_per_turn", 1), 2);  // drops the security output
  EXPECT_EQ(log.factors().security, 1.0);
  EXPECT_EQ(log.factors().token_efficiency, 0.25);
  log.clear();
  EXPECT_TRUE(log.empty());
  expect_same_factors(log.factors(), neutral_factors(), "cleared");
}

// An output an answer still points to when the log drops it stays charged,
// left behind, unchanged for its holder, until the holder lets go; whatever
// way the log drops it.
TEST(ObservationLog, AnOutputHeldWhenTheLogDropsItStaysChargedUntilLetGo) {
  struct Case {
    const char* name;
    std::function<void(std::optional<ObservationLog>&)> take_away;  // the oldest output
  };
  const Case cases[] = {
      {"past the cap", [](std::optional<ObservationLog>& log) { log->push(obs("cost", "cost_per_turn", 1), 1); }},
      {"from the front", [](std::optional<ObservationLog>& log) { log->pop_front(); }},
      {"cleared", [](std::optional<ObservationLog>& log) { log->clear(); }},
      {"assigned anew", [](std::optional<ObservationLog>& log) { log->assign({obs("cost", "cost_per_turn", 1)}); }},
      {"moved over", [](std::optional<ObservationLog>& log) { *log = ObservationLog{obs("cost", "cost_per_turn", 1)}; }},
      {"destroyed", [](std::optional<ObservationLog>& log) { log.reset(); }},
  };
  const std::string quote(256 * 1024, 'q');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<KeptMemory>(kKeptOutputBudget);
    std::optional<ObservationLog> log(std::in_place);
    log->attach(memory);
    log->push(Json{{"dimension", "files"}, {"path", quote}}, 2);
    const std::uint64_t held_alone = memory->held();
    std::shared_ptr<const Json> held = log->ref(0);
    c.take_away(log);
    const std::uint64_t kept = log ? log->bytes() : 0;
    EXPECT_GT(memory->left_behind(), quote.size());
    EXPECT_LT(memory->left_behind(), held_alone);
    EXPECT_EQ(memory->held(), kept + memory->left_behind());
    EXPECT_EQ(held->at("path"), quote);
    held.reset();
    EXPECT_EQ(memory->left_behind(), 0u);
    EXPECT_EQ(memory->held(), kept);
  }
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
std::uint64_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Whether outputs go by the cap or, as the memory budget drops them, from the
// front, the log holds what its kept outputs are charged and little more: the
// signals of dropped outputs keep none of the texts they copied, short ones
// included, for no account counts them.
TEST(ObservationLog, DroppedOutputsKeepNoTextsOutsideTheCharge) {
  struct Case {
    const char* name;
    std::size_t pushes;
    std::size_t cap;
    std::size_t kept_after;  // what pop_front leaves
  };
  const Case cases[] = {
      {"all dropped", 200, 200, 0},
      {"past the cap, one kept", 400, 200, 1},
      {"half dropped", 200, 200, 100},
      {"past the batch cap, all dropped", 1000, 500, 0},
  };
  // The log's fixed parts: slot and position vectors, the ring.
  constexpr std::uint64_t kFixedParts = 64 * 1024;
  const std::string text(1000, 'x');
  for (const Case& c : cases) {
    const std::uint64_t before = heap_in_use();
    ObservationLog log;
    for (std::size_t i = 0; i < c.pushes; ++i) {
      log.push(Json{{"content", text}, {"agent_output", text}, {"current_output", text}, {"original_task", text}},
               c.cap);
    }
    while (log.size() > c.kept_after) log.pop_front();
    const std::uint64_t held = heap_in_use() - before;
    EXPECT_LE(held, log.bytes() + kFixedParts) << c.name << ": charged " << log.bytes();
  }
}
#endif

}  // namespace
}  // namespace morva::server
