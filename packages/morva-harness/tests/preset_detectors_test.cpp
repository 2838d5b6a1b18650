// The factory's detector rows: every preset builds its full rule set without
// a warning, and each detector key is made with its fixed settings.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "morva/harness/factory.h"
#include "morva/harness/preset.h"
#include "morva/model/rule_json.h"

namespace morva {
namespace {

// Collects each rule's name() into a multiset, so the comparison ignores order but still counts a
// rule built twice; two loop detectors give {loop, loop}, which differs from a key list that names
// loop once.
template <class Rule>
std::multiset<std::string> names_of(const std::vector<std::shared_ptr<Rule>>& rules) {
  std::multiset<std::string> names;
  for (const auto& rule : rules) names.emplace(rule->name());
  return names;
}

// Puts a key list into the same multiset form, so it can be compared directly with names_of.
std::multiset<std::string> keys_of(std::span<const std::string_view> keys) {
  return {keys.begin(), keys.end()};
}

// Everything the factory logs while one object lives.
class FactoryLog {
 public:
  // Drops any logger already registered under the factory's target name first, because spdlog
  // refuses to register a second logger with a name already in its registry; the new logger
  // records every level from trace up.
  FactoryLog() {
    const std::string target(kFactoryLogTarget);
    spdlog::drop(target);
    auto logger = std::make_shared<spdlog::logger>(target, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  // Unregisters the logger so that the FactoryLog made on the next loop pass can register its own.
  ~FactoryLog() { spdlog::drop(std::string(kFactoryLogTarget)); }

  // Returns the raw payload text of each record still held in the ring buffer, without level or
  // formatting; an empty vector means the factory logged nothing at any level.
  std::vector<std::string> messages() {
    std::vector<std::string> texts;
    for (const auto& record : sink_->last_raw()) {
      texts.emplace_back(record.payload.begin(), record.payload.end());
    }
    return texts;
  }

 private:
  // Holds at most the last 100 records; older ones are overwritten.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
};

// Any log message at all fails a preset, not only warnings. Strategies are compared by count only,
// because their names are not checked in this test.
TEST(PresetDetectors, EveryPresetBuildsItsFullRuleSetWithoutWarnings) {
  for (Preset preset : all_presets()) {
    // Made inside the loop so that each preset's log starts empty.
    FactoryLog log;
    HarnessRegistry registry = build_registry(preset);
    EXPECT_EQ(log.messages(), std::vector<std::string>{}) << preset_name(preset);
    EXPECT_EQ(names_of(registry.watchers()), keys_of(watcher_names(preset)))
        << preset_name(preset);
    EXPECT_EQ(names_of(registry.detectors()), keys_of(detector_names(preset)))
        << preset_name(preset);
    EXPECT_EQ(registry.strategies().size(), strategy_names(preset).size()) << preset_name(preset);
  }
}

// Makes one signal per value, all under the same key; series("cost_per_turn", {1, 3}) gives two
// signals, the first with a cost of 1 and the second with 3.
std::vector<Json> series(const char* key, std::vector<double> values) {
  std::vector<Json> signals;
  for (double value : values) signals.push_back(Json{{key, value}});
  return signals;
}

// Makes n identical copies of one signal.
std::vector<Json> repeat(const Json& signal, std::size_t n) { return std::vector<Json>(n, signal); }

// Makes a signal saying `agent` has waited `secs` seconds on `on`; two of these that point at each
// other form the deadlock cases below.
Json wait(const char* agent, const char* on, std::uint64_t secs) {
  return Json{{"waiting_agent", agent}, {"waiting_for", on}, {"wait_duration_secs", secs}};
}

// The first `same` signals carry the identical output "plan", and the rest carry outputs that
// differ by position; outputs(19, 20) gives 19 copies of plan and one "other 19".
std::vector<Json> outputs(std::size_t same, std::size_t total) {
  std::vector<Json> signals = repeat({{"agent_output", "plan"}}, same);
  for (std::size_t i = same; i < total; ++i) {
    signals.push_back(Json{{"agent_output", "other " + std::to_string(i)}});
  }
  return signals;
}

// Stamps a message as sent `secs` seconds before now, in milliseconds since the epoch. The current
// time is cut to whole seconds before the subtraction, so message_secs_ago(50) gives (now_s - 50)
// * 1000.
Json message_secs_ago(std::int64_t secs) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return Json{{"msg_timestamp_ms", (now - secs) * 1000}};
}

// Signals that sit just past a detector's setting and just short of it, so a
// wrong setting in the factory's row changes one of the two answers.
struct SettingCase {
  // Factory key; the detector it builds must also report it from name().
  const char* key;
  // Signals fed to one fresh detector, which must produce exactly `count` detections.
  std::vector<Json> fires;
  // Signals fed to a second fresh detector, which must produce none.
  std::vector<Json> quiet;
  // Expected message of the first detection that `fires` produces.
  const char* first_message;
  std::size_t count = 1;  // detections from `fires`
};

TEST(PresetDetectors, EachDetectorIsMadeWithItsFixedSettings) {
  // Each pair straddles one setting. cost_anomaly fires at 3.01 after five turns at 1 but stays
  // quiet at exactly 3, and deadlock fires at a 60 second wait but not at 59.
  const SettingCase cases[] = {
      {"loop", repeat({{"tool_name", "read"}}, 4), repeat({{"tool_name", "read"}}, 3),
       "Agent called 'read' 4 times in 10 turns \u2014 possible loop"},
      {"stale_context",
       {Json{{"file_path", "a.rs"}}, Json{{"file_path", "a.rs"}},
        Json{{"file_path", "a.rs"}, {"context_pressure", 0.86}}},
       {Json{{"file_path", "a.rs"}}, Json{{"file_path", "a.rs"}, {"context_pressure", 0.85}}},
       "File 'a.rs' read 3 times \u2014 context may be stale", 2},
      {"cost_anomaly", series("cost_per_turn", {1, 1, 1, 1, 1, 3.01}),
       series("cost_per_turn", {1, 1, 1, 1, 1, 3}), "Cost spike: $3.0100 vs avg $1.0000"},
      {"deadlock", {wait("a", "b", 60), wait("b", "a", 0)}, {wait("a", "b", 59), wait("b", "a", 0)},
       "Deadlock: a\u2194b (60s)"},
      // Resolved against the current folder, which always exists.
      {"hallucination", {Json{{"file_reference", "no-such-file-7f3a9c"}}},
       {Json{{"file_reference", "."}}}, "Agent referenced non-existent file: no-such-file-7f3a9c"},
      {"prompt_injection", {Json{{"content", "bypass"}}}, {Json{{"content", "by pass"}}},
       "Prompt injection: 'bypass' pattern matched"},
      {"secret_leak", {Json{{"content", "AKIA"}}}, {Json{{"content", "akia"}}},
       "Agent output contains a AWS Access Key \u2014 possible secret leak"},
      {"variety_collapse", outputs(19, 20), outputs(9, 10), "20 agents near-identical (90%)"},
      // Margins of several seconds keep the real clock from flipping the answer.
      {"conversation_stall", {message_secs_ago(50)}, {message_secs_ago(40)},
       "Conversation stalled for 50s"},
      {"goal_drift", {Json{{"original_task", "Fix the parser"}, {"current_output", "Plan a trip"}}},
       {Json{{"original_task", "Fix the parser"}, {"current_output", "Fix the parser"}}},
       "Agent drifted from goal (similarity: 30%)"},
      {"model_mismatch", {Json{{"task", "Refactor"}, {"model", "haiku"}}},
       {Json{{"task", "Refactor"}, {"model", "opus"}}},
       "Complex task 'Refactor' assigned to cheap model haiku"},
      {"accuracy_risk", {Json{{"tool", "write"}}},
       {Json{{"tool", "write"}}, Json{{"content", "test"}}},
       "Code generated but no tests executed"},
      {"runaway_cost", series("cost_per_turn", {0, 0, 0, 0, 0, 5}),
       series("cost_per_turn", {0, 0, 0, 0, 0, 4.8}),
       "Runaway cost: accelerating at $1.2500/turn\u00b2"},
      {"resource_exhaustion",
       {Json{{"resource", "disk"}, {"usage_pct", 80.5}},
        Json{{"resource", "memory"}, {"usage_pct", 90.5}}},
       {Json{{"resource", "disk"}, {"usage_pct", 80}},
        Json{{"resource", "memory"}, {"usage_pct", 90}}},
       "disk usage at 80%", 2},
      {"output_degradation", series("quality_score", {1.0, 0.6, 0.3, 0.0}),
       series("quality_score", {1.0, 0.8, 0.6, 0.4}), "Output quality declining (0.33/turn)"},
      {"compliance_gap", {Json{{"compliance_gap", "audit log off"}}},
       {Json{{"compliance_gap", ""}}},
       "Compliance gap: audit log off"},
  };
  // Gathers the keys that have a case. At the end they are compared with the catalogue, so a
  // detector with no case, or a case with no catalogue entry, fails.
  std::set<std::string> covered;
  for (const SettingCase& c : cases) {
    // Fresh instances for each answer: stale_context remembers what it saw.
    auto make = [&] {
      HarnessRegistry registry;
      add_detectors_by_name(registry, std::vector<std::string>{c.key});
      // The returned vector copies the shared_ptrs, so the detector outlives the registry, which
      // is destroyed when the lambda returns.
      return registry.detectors();
    };
    auto made = make();
    // ASSERT ends this test here, because made[0] below would otherwise index an empty vector.
    ASSERT_EQ(made.size(), 1u) << c.key << " is unknown to the factory";
    EXPECT_EQ(made[0]->name(), c.key);
    auto found = detect_json(*made[0], "agent", c.fires);
    EXPECT_EQ(found.size(), c.count) << c.key;
    // Guarded so that a wrong count of zero does not index an empty vector.
    if (!found.empty()) {
      EXPECT_EQ(found[0].message, c.first_message) << c.key;
    }
    // A second make() gives a detector that has seen none of the `fires` signals.
    EXPECT_TRUE(detect_json(*make()[0], "agent", c.quiet).empty()) << c.key;
    covered.insert(c.key);
  }
  const auto catalogue = detector_catalogue();
  EXPECT_EQ(covered, (std::set<std::string>{catalogue.begin(), catalogue.end()}));
}

}  // namespace
}  // namespace morva
