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
#include "ingest/session_entry.h"
#include "ingest/session_rules.h"
#include "ingest/signal_map.h"
#include "base/json_reads.h"
#include "morva/model/rule_json.h"
#include "morva/model/saturating.h"

namespace morva::server {

namespace {

// The event and its outputs (and, as the road says, its hook name and signal
// map) stored and broadcast.
void store_on_session(Session& session, const EventContext& context, AgentEvent event,
                      std::vector<Json> observations, std::optional<Json> signal) {
  const IngestRoad& road = context.road;
  send_live(session, event);
  store_event(session, std::move(event),
              road.keeps_hook_names ? std::optional<std::string_view>(context.hook_name) : std::nullopt);
  session.event_count = saturating_add(session.event_count, 1);
  for (Json& observation : observations) session.observations.push(std::move(observation), road.observation_cap);
  if (signal) session.observations.push(std::move(*signal), road.observation_cap);
}

// The finding entries a session records of one pass: copies of the answer's.
struct FindingEntries {
  std::vector<Json> detections;
  std::vector<Json> strategies;
  std::vector<Json> interventions;
};

void record_findings(Session& session, FindingEntries entries, const IngestRoad& road) {
  for (Json& entry : entries.detections) {
    if (road.records_finding_names) {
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
  for (Json& entry : entries.strategies) session.strategy_results.push_back(std::move(entry));
  for (Json& entry : entries.interventions) session.interventions.push_back(std::move(entry));
  trim_findings(session);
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

void answer_finding(const HarnessRegistry& rules, const Detection& finding, const IngestRoad& road,
                    PipelineSummary& summary) {
  std::optional<StrategyResult> chosen;
  std::string_view chosen_name;
  for (const auto& strategy : rules.strategies()) {
    auto result = strategy->apply(finding);
    if (!result) continue;
    if (!chosen || result->priority > chosen->priority) {
      chosen = std::move(result);
      chosen_name = strategy->name();
    }
    if (road.answer_choice == AnswerChoice::FirstThatAnswers) break;
  }
  if (!chosen) return;
  const std::string_view category = evidence_detector_key(finding.evidence);
  if (road.answer_entry_form == AnswerEntryForm::WithPriority) {
    summary.strategies.push_back(batch_strategy_entry(chosen_name, category, *chosen));
    summary.interventions.push_back(batch_intervention_entry(chosen_name, *chosen));
  } else {
    summary.strategies.push_back(strategy_entry(chosen_name, category, *chosen));
    summary.interventions.push_back(intervention_entry(chosen_name, *chosen));
  }
}

namespace {

// A session found under another preset than the rules were built for.
struct OtherPreset {
  std::string preset;
};

// The working state of one event's steps. It lives on the heap, not in the
// coroutine's frame: a frame must stay under the size Asio recycles (about
// 1 KiB), or every event pays a fresh allocation; `bench/ingest.sh`.
struct Steps {
  PipelineSummary summary;
  SessionHandle session;
  bool pass_due = false;
  std::vector<Detection> findings;
  RuleFindings rule_findings;
};

// Detectors on the stored outputs as the session keeps them read, and the
// session rules, under the session's read lock.
void run_pass(const HarnessRegistry& rules, const EventContext& context, const Session& session, Steps& steps) {
  for (const auto& detector : rules.detectors()) {
    for (auto& finding : detector->detect_signals(context.agent_id, session.observations.signals())) {
      steps.findings.push_back(std::move(finding));
    }
  }
  steps.rule_findings = analyze_session_rules(session);
}

// Strategies answer the pass's findings, without the lock; the session
// rules' entries follow the detectors'.
void answer_pass(const HarnessRegistry& rules, const IngestRoad& road, Steps& steps) {
  PipelineSummary& summary = steps.summary;
  for (const Detection& finding : steps.findings) {
    summary.detections.push_back(detection_entry(finding));
    answer_finding(rules, finding, road, summary);
  }
  auto append = [](std::vector<Json>& to, std::vector<Json>& from) {
    for (Json& item : from) to.push_back(std::move(item));
  };
  append(summary.detections, steps.rule_findings.detections);
  append(summary.strategies, steps.rule_findings.strategies);
  append(summary.interventions, steps.rule_findings.interventions);
}

// The watchers' outputs for `event` (and, as the road says, its signal map), with
// the answer's copy of their text.
struct Observed {
  std::vector<Json> outputs;
  std::optional<Json> signal;
};

Observed observe(const HarnessRegistry& rules, const EventContext& context, const AgentEvent& event,
                 PipelineSummary& summary) {
  Observed observed;
  for (const auto& watcher : rules.watchers()) {
    if (auto output = observe_json(*watcher, event)) observed.outputs.push_back(std::move(*output));
  }
  summary.observations = compact_array_text(observed.outputs);
  if (context.road.adds_signal_observation) observed.signal = event_detection_signal(event);
  return observed;
}

// The shared steps. With `seed`, a missing session is made; with
// `expected_preset`, a session of another preset is left alone.
boost::asio::awaitable<std::variant<PipelineSummary, OtherPreset>> run_steps(
    const SessionStore& store, const EventContext& context, const HarnessRegistry& rules, AgentEvent& event,
    const SessionFinish& finish, const SessionSeed* seed, const std::string* expected_preset) {
  const auto steps = std::make_unique<Steps>();
  PipelineSummary& summary = steps->summary;
  Observed observed = observe(rules, context, event, summary);

  // Store: the event, its outputs and the counter.
  for (;;) {
    steps->session = seed ? find_or_create_session(store, context.session_id, *seed) : store.find(context.session_id);
    if (!steps->session) co_return std::move(summary);
    auto session = co_await steps->session->write();
    if (steps->session->removed()) {
      // Deleted before its lock was taken: a seeded event makes it anew.
      if (seed) continue;
      co_return std::move(summary);
    }
    if (expected_preset && session->preset != *expected_preset) co_return OtherPreset{session->preset};
    store_on_session(*session, context, std::move(event), std::move(observed.outputs), std::move(observed.signal));
    steps->pass_due = detection_pass_due(session->event_count, context.hook_name);
    break;
  }
  // The detection pass: detectors and session rules (read lock), then
  // strategies (no lock).
  if (steps->pass_due) {
    {
      auto session = co_await steps->session->read();
      if (!steps->session->removed()) run_pass(rules, context, *session, *steps);
    }
    answer_pass(rules, context.road, *steps);
  }

  // Record: the findings, then the health score of the outputs as they are
  // now, then the caller's bookkeeping.
  FindingEntries entries;
  if (steps->pass_due) entries = {summary.detections, summary.strategies, summary.interventions};
  {
    auto session = co_await steps->session->write();
    // Gone before it could be scored: no health to answer.
    if (steps->session->removed()) co_return std::move(summary);
    if (steps->pass_due) record_findings(*session, std::move(entries), context.road);
    const HealthSnapshot snapshot = make_health_snapshot(session->observations.factors());
    session->health_score = snapshot.to_health_score(context.agent_id);
    if (finish) finish(*session);
    summary.health = snapshot;
  }
  // With no lock held, once everything this event keeps is stored (its
  // prompt comes with the bookkeeping): kept items past their memory budget
  // go, oldest first, before this request goes on. Nor is the session held
  // meanwhile: deleted while this waits, its items must leave the account.
  if (store.kept_over_budget()) {
    steps->session.reset();
    co_await store.keep_events_within_budget();
  }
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
