#include "ingest/pipeline.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <variant>
#include <utility>
#include <vector>

#include "session/health_score.h"
#include "session/session_lists.h"
#include "ingest/session_rules.h"
#include "ingest/signal_map.h"
#include "base/json_reads.h"
#include "morva/model/saturating.h"

namespace morva::server {

namespace {

// The event, its outputs (and for batches its hook name and signal
// map) stored and broadcast in one write-lock scope. The answer keeps the
// outputs' text, written before the lock was taken.
// Outputs the cap drops are moved to `released`, for the caller to free once
// the lock is given back.
void store_on_session(Session& session, const EventContext& context, AgentEvent event,
                      std::vector<Json> observations, std::optional<Json> signal, std::vector<Json>& released) {
  send_live(session, event);
  const bool batch = context.road == IngestRoad::Batch;
  store_event(session, std::move(event), batch ? std::optional<std::string_view>(context.hook_name) : std::nullopt);
  session.event_count = saturating_add(session.event_count, 1);
  const std::size_t cap = batch ? kKeptBatchObservations : kKeptObservations;
  for (Json& observation : observations) session.observations.push(std::move(observation), cap, &released);
  if (signal) session.observations.push(std::move(*signal), cap, &released);
}

// The finding entries a session records of one pass: copies of the answer's,
// made before the lock is taken.
struct FindingEntries {
  std::vector<Json> detections;
  std::vector<Json> strategies;
  std::vector<Json> interventions;
};

// Entries the cap drops are moved to `released`, for the caller to free once
// the lock is given back.
void record_findings(Session& session, FindingEntries entries, IngestRoad road, std::vector<Json>& released) {
  for (Json& entry : entries.detections) {
    if (road == IngestRoad::Single) {
      const Json* category = json_member(entry, "category");
      if (category && category->is_string()) {
        const std::string& text = category->get_ref<const std::string&>();
        add_name(session.detection_categories, text);
        const Json* description = json_member(entry, "description");
        if (text == "loop" && description && description->is_string()) {
          if (auto tool = looped_tool_of(description->get_ref<const std::string&>())) {
            add_name(session.looped_tools, *tool);
          }
        }
      }
    }
    session.detections.push_back(std::move(entry));
  }
  std::move(entries.strategies.begin(), entries.strategies.end(), std::back_inserter(session.strategy_results));
  std::move(entries.interventions.begin(), entries.interventions.end(), std::back_inserter(session.interventions));
  trim_findings(session, &released);
}

}  // namespace

bool detection_pass_due(std::uint64_t event_count, std::string_view hook_name) {
  return event_count % 3 == 0 || hook_name == "PostToolUse" || hook_name == "PostToolUseFailure";
}

std::optional<std::string_view> looped_tool_of(std::string_view description) {
  const std::size_t first = description.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = description.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return description.substr(first + 1, second - first - 1);
}

void answer_finding(const HarnessRegistry& rules, const Detection& finding, IngestRoad road, PipelineSummary& summary) {
  const std::string_view category = evidence_detector_key(finding.evidence);
  if (road == IngestRoad::Single) {
    for (const auto& strategy : rules.strategies()) {
      auto result = strategy->apply(finding);
      if (!result) continue;
      summary.strategies.push_back(strategy_entry(strategy->name(), category, *result));
      summary.interventions.push_back(intervention_entry(strategy->name(), *result));
      return;
    }
    return;
  }
  std::optional<StrategyResult> chosen;
  std::string_view chosen_name;
  for (const auto& strategy : rules.strategies()) {
    auto result = strategy->apply(finding);
    if (!result) continue;
    if (!chosen || result->priority > chosen->priority) {
      chosen = std::move(result);
      chosen_name = strategy->name();
    }
  }
  if (!chosen) return;
  summary.strategies.push_back(batch_strategy_entry(chosen_name, category, *chosen));
  summary.interventions.push_back(batch_intervention_entry(chosen_name, *chosen));
}

namespace {

// A session found under another preset than the rules were built for.
struct OtherPreset {
  std::string preset;
};

// What the storing scope found and left for the steps after it.
struct StoringOutcome {
  enum class Kind { Stored, Gone, OtherPreset } kind = Kind::Gone;
  std::string other_preset;
  bool pass_due = false;
  // Scored and finished in this scope: no pass was due, or the pass found
  // nothing for the strategies to answer.
  bool finished = false;
  HealthSnapshot snapshot;
  std::vector<Detection> findings;
  RuleFindings rule_findings;
};

// The storing scope, under the write lock: stores the event and, when the
// cadence asks, reads the session for the pass. Detectors and session rules
// never wait, so they add little to the scope and save a hand-over of the
// lock. With `seed`, a missing session is made; with `expected_preset`, a
// session of another preset is left alone.
void store_and_read(SessionMap& sessions, const EventContext& context, const HarnessRegistry& rules,
                    AgentEvent& event, std::vector<Json> outputs, std::optional<Json> signal,
                    const SessionFinish& finish, const SessionSeed* seed, const std::string* expected_preset,
                    std::vector<Json>& released, StoringOutcome& out) {
  Session* found = nullptr;
  if (seed) {
    found = &find_or_create_locked(sessions, context.session_id, *seed);
  } else {
    auto it = sessions.find(context.session_id);
    if (it != sessions.end()) found = &it->second;
  }
  if (!found) return;
  Session& session = *found;
  if (expected_preset && session.preset != *expected_preset) {
    out.kind = StoringOutcome::Kind::OtherPreset;
    out.other_preset = session.preset;
    return;
  }
  out.kind = StoringOutcome::Kind::Stored;
  store_on_session(session, context, std::move(event), std::move(outputs), std::move(signal), released);
  out.snapshot = make_health_snapshot(session.observations.factors());
  out.pass_due = detection_pass_due(session.event_count, context.hook_name);
  auto score_and_finish = [&] {
    session.health_score = out.snapshot.to_health_score(context.agent_id);
    if (finish) finish(session);
    out.finished = true;
  };
  if (!out.pass_due) {
    score_and_finish();
    return;
  }
  // Detectors read the stored outputs in place, as the session keeps them
  // read: a copy would cost more than the whole pass.
  for (const auto& detector : rules.detectors()) {
    for (auto& finding : detector->detect_signals(context.agent_id, session.observations.signals())) {
      out.findings.push_back(std::move(finding));
    }
  }
  out.rule_findings = analyze_session_rules(session);
  // Most passes find nothing. Then the scope that would record the findings
  // has nothing to record, and its work is done here instead: the outcome
  // is the one where nothing ran between the two scopes, and the lock is
  // taken once instead of twice.
  const RuleFindings& rules_found = out.rule_findings;
  if (out.findings.empty() && rules_found.detections.empty() && rules_found.strategies.empty() &&
      rules_found.interventions.empty()) {
    trim_findings(session, &released);
    score_and_finish();
  }
}

// Strategies answer the pass's findings, without the lock (findings never
// change the stored outputs the score reads).
void answer_pass(const HarnessRegistry& rules, IngestRoad road, StoringOutcome& stored, PipelineSummary& summary) {
  for (const Detection& finding : stored.findings) {
    summary.detections.push_back(detection_entry(finding));
    answer_finding(rules, finding, road, summary);
  }
  auto append = [](std::vector<Json>& to, std::vector<Json>& from) {
    for (Json& item : from) to.push_back(std::move(item));
  };
  append(summary.detections, stored.rule_findings.detections);
  append(summary.strategies, stored.rule_findings.strategies);
  append(summary.interventions, stored.rule_findings.interventions);
}

// The shared steps. Their working state lives on the heap, not in the
// coroutine's frame: a frame must stay under the size Asio recycles (about
// 1 KiB), or every event pays a fresh allocation; `bench/ingest.sh`.
boost::asio::awaitable<std::variant<PipelineSummary, OtherPreset>> run_steps(
    const SessionStore& store, const EventContext& context, const HarnessRegistry& rules, AgentEvent& event,
    const SessionFinish& finish, const SessionSeed* seed, const std::string* expected_preset) {
  struct Steps {
    PipelineSummary summary;
    StoringOutcome stored;
  };
  const auto steps = std::make_unique<Steps>();
  PipelineSummary& summary = steps->summary;
  StoringOutcome& stored = steps->stored;
  {
    std::vector<Json> outputs;
    for (const auto& watcher : rules.watchers()) {
      if (auto output = watcher->observe(event)) outputs.push_back(std::move(*output));
    }
    // The answer keeps their text; the outputs go to the session.
    summary.observations = compact_array_text(outputs);
    std::optional<Json> signal;
    if (context.road == IngestRoad::Batch) signal = event_detection_signal(event);
    std::vector<Json> released;  // destroyed after the guard below
    auto sessions = co_await store.write();
    store_and_read(*sessions, context, rules, event, std::move(outputs), std::move(signal), finish, seed,
                   expected_preset, released, stored);
  }
  if (stored.kind == StoringOutcome::Kind::Gone) co_return std::move(summary);
  if (stored.kind == StoringOutcome::Kind::OtherPreset) co_return OtherPreset{std::move(stored.other_preset)};
  if (stored.finished) {
    summary.health = stored.snapshot;
    co_return std::move(summary);
  }
  answer_pass(rules, context.road, stored, summary);

  FindingEntries entries{summary.detections, summary.strategies, summary.interventions};
  std::vector<Json> released;  // destroyed after the guard below
  auto sessions = co_await store.write();
  auto it = sessions->find(context.session_id);
  if (it == sessions->end()) {
    // Gone before it could be scored: no health to answer.
    co_return std::move(summary);
  }
  record_findings(it->second, std::move(entries), context.road, released);
  it->second.health_score = stored.snapshot.to_health_score(context.agent_id);
  if (finish) finish(it->second);
  summary.health = stored.snapshot;
  co_return std::move(summary);
}

}  // namespace

boost::asio::awaitable<PipelineSummary> run_event_pipeline(const SessionStore& store, const EventContext& context,
                                                           const HarnessRegistry& rules, AgentEvent event,
                                                           const SessionFinish& finish) {
  auto outcome = co_await run_steps(store, context, rules, event, finish, nullptr, nullptr);
  co_return std::get<PipelineSummary>(std::move(outcome));
}

boost::asio::awaitable<PipelineSummary> run_seeded_event_pipeline(const SessionStore& store,
                                                                  const HarnessConfigHandle& config,
                                                                  const RuleSetSource& rule_sets,
                                                                  const EventContext& context, const SessionSeed& seed,
                                                                  AgentEvent event, const SessionFinish& finish) {
  // A session made by another road or loaded from disk may carry another
  // preset; after a few changes of mind the rules of the last one seen stand.
  constexpr int kPresetChecks = 3;
  std::string preset = seed.preset();
  for (int check = 0;; ++check) {
    const HarnessRegistry rules = co_await rule_sets(preset, config);
    auto outcome = co_await run_steps(store, context, rules, event, finish, &seed,
                                      check < kPresetChecks ? &preset : nullptr);
    if (auto* summary = std::get_if<PipelineSummary>(&outcome)) co_return std::move(*summary);
    preset = std::get<OtherPreset>(outcome).preset;
  }
}

}  // namespace morva::server
