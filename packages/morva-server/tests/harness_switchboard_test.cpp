// The harness switchboard: one configuration switched by a sequence of
// request bodies, each step checking the answer and the lists after it.
#include "views/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morva/harness/preset.h"

namespace morva::server {
namespace {

using Names = std::vector<std::string>;

// A parse failure is recorded without stopping the test, and an empty Json goes on through the
// switch so later checks still run.
Json body(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

// The full request path: text to Json, Json to a HarnessSwitch, and that switch applied to the
// configuration, whose answer is returned.
Json put(HarnessConfig& config, const std::string& text) {
  return apply_harness_switch(config, harness_switch_from_body(body(text)));
}

// The compact form lists keys in alphabetical order. Watchers are reported under "observers", and
// the counts 16, 12 and 14 match the list lengths. In a fresh configuration each enabled list
// equals its all_ catalogue.
TEST(HarnessSwitchboard, FreshConfigurationAnswer) {
  const HarnessConfig config = default_harness_config();
  EXPECT_EQ(to_json_compact(harness_config_json(config)),
            R"({"all_detectors":["loop","stale_context","cost_anomaly","deadlock","hallucination","prompt_injection","secret_leak","variety_collapse","conversation_stall","goal_drift","model_mismatch","accuracy_risk","runaway_cost","resource_exhaustion","output_degradation","compliance_gap"],)"
            R"("all_observers":["token","latency","cost","accuracy","security","reliability","context_quality","orch","comm","compliance","memory","diversity"],)"
            R"("all_strategies":["nudge","compact","pause","escalate","fork","reroute","rollback","diversify","isolate","circuit_break","replace","interject","degrade","quarantine"],)"
            R"("detector_count":16,"detectors":["loop","stale_context","cost_anomaly","deadlock","hallucination","prompt_injection","secret_leak","variety_collapse","conversation_stall","goal_drift","model_mismatch","accuracy_risk","runaway_cost","resource_exhaustion","output_degradation","compliance_gap"],)"
            R"("dry_run":false,"observer_count":12,"observers":["token","latency","cost","accuracy","security","reliability","context_quality","orch","comm","compliance","memory","diversity"],)"
            R"("preset":"claude-code","strategies":["nudge","compact","pause","escalate","fork","reroute","rollback","diversify","isolate","circuit_break","replace","interject","degrade","quarantine"],)"
            R"("strategy_count":14,"version":"0.3.0"})");
}

TEST(HarnessSwitchboard, SwitchSequence) {
  HarnessConfig config = default_harness_config();
  const HarnessConfig defaults = default_harness_config();
  // Expected echo of type, id and enabled, then the list sizes as offsets from the defaults, the
  // dry_run flag and the watcher at the end of the list.
  struct Step {
    std::string body;
    std::string type, id;
    bool enabled;
    // The lists after the step, as a change from the defaults' lists.
    int watchers, detectors, strategies;
    bool dry_run;
    std::string last_watcher;
  };
  // Traced in order. Switching "token" off leaves "diversity" last, and switching it on appends
  // it, so "token" is last from then on. A missing "enabled" counts as true. A string, number or
  // null "enabled" also echoes true and changes nothing. A type must match exactly, so "Observer",
  // "observers" and "" switch nothing. "intervention" flips dry_run whatever its id. Extra keys
  // are ignored. A body that is no object, or has wrongly typed fields, echoes empty type and id.
  const std::vector<Step> steps = {
      {R"({"type":"observer","id":"token","enabled":false})", "observer", "token", false, -1, 0, 0, false, "diversity"},
      {R"({"type":"observer","id":"token","enabled":true})", "observer", "token", true, 0, 0, 0, false, "token"},
      {R"({"type":"observer","id":"token"})", "observer", "token", true, 0, 0, 0, false, "token"},
      // A name outside the catalogue is echoed and changes nothing.
      {R"({"type":"observer","id":"not-a-rule"})", "observer", "not-a-rule", true, 0, 0, 0, false, "token"},
      {R"({"type":"observer"})", "observer", "", true, 0, 0, 0, false, "token"},
      {R"({"type":"observer","id":"loop"})", "observer", "loop", true, 0, 0, 0, false, "token"},
      {R"({"type":"observer","enabled":false})", "observer", "", false, 0, 0, 0, false, "token"},
      {R"({"type":"observer","id":"not-a-rule","enabled":false})", "observer", "not-a-rule", false, 0, 0, 0, false, "token"},
      {R"({"type":"Observer","id":"latency","enabled":false})", "Observer", "latency", false, 0, 0, 0, false, "token"},
      {R"({"type":"observers","id":"latency","enabled":false})", "observers", "latency", false, 0, 0, 0, false, "token"},
      {R"({"type":"","id":"latency","enabled":false})", "", "latency", false, 0, 0, 0, false, "token"},
      {R"({"type":"detector","id":"loop","enabled":"false"})", "detector", "loop", true, 0, 0, 0, false, "token"},
      {R"({"type":"detector","id":"loop","enabled":0})", "detector", "loop", true, 0, 0, 0, false, "token"},
      {R"({"type":"detector","id":"loop","enabled":null})", "detector", "loop", true, 0, 0, 0, false, "token"},
      {R"({"type":"detector","id":"loop","enabled":false})", "detector", "loop", false, 0, -1, 0, false, "token"},
      {R"({"type":"strategy","id":"pause","enabled":false,"other":1})", "strategy", "pause", false, 0, -1, -1, false, "token"},
      {R"({"type":"intervention","id":"ignored","enabled":false})", "intervention", "ignored", false, 0, -1, -1, true, "token"},
      {R"({"type":"intervention"})", "intervention", "", true, 0, -1, -1, false, "token"},
      {R"({"type":"intervention","enabled":false})", "intervention", "", false, 0, -1, -1, true, "token"},
      {R"({"type":"intervention","enabled":true})", "intervention", "", true, 0, -1, -1, false, "token"},
      {R"({"type":5,"id":["loop"],"enabled":"yes"})", "", "", true, 0, -1, -1, false, "token"},
      {"[]", "", "", true, 0, -1, -1, false, "token"},
      {"null", "", "", true, 0, -1, -1, false, "token"},
      {"5", "", "", true, 0, -1, -1, false, "token"},
      {R"("x")", "", "", true, 0, -1, -1, false, "token"},
  };
  // The configuration carries over from step to step, so a failure in one step can shift the
  // expectations of all later ones.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.body);
    Json answer = put(config, step.body);
    EXPECT_EQ(answer["type"], step.type);
    EXPECT_EQ(answer["id"], step.id);
    EXPECT_EQ(answer["enabled"], step.enabled);
    EXPECT_EQ(answer["updated"], true);
    EXPECT_EQ(answer["dry_run"], step.dry_run);
    // Exactly eight keys: type, id, enabled, updated, dry_run and the three lists, with no
    // catalogue or counts, which only harness_config_json adds.
    EXPECT_EQ(answer.size(), 8u);
    EXPECT_EQ(answer["observers"], config.watchers);
    EXPECT_EQ(answer["detectors"], config.detectors);
    EXPECT_EQ(answer["strategies"], config.strategies);
    // The offsets are negative after a removal. For example, detectors go from 16 to 15 once
    // "loop" is off.
    EXPECT_EQ(config.watchers.size(), defaults.watchers.size() + step.watchers);
    EXPECT_EQ(config.detectors.size(), defaults.detectors.size() + step.detectors);
    EXPECT_EQ(config.strategies.size(), defaults.strategies.size() + step.strategies);
    EXPECT_EQ(config.watchers.back(), step.last_watcher);
    Json view = harness_config_json(config);
    EXPECT_EQ(view["observer_count"], defaults.watchers.size() + step.watchers);
    // The catalogue is reported whole whatever is switched off, unlike observer_count, which
    // follows the enabled list.
    EXPECT_EQ(view["all_observers"].size(), watcher_catalogue().size());
    EXPECT_EQ(view["all_strategies"][0], "nudge");
  }
  // "token" went to the end; the rest kept their order.
  Names expected = defaults.watchers;
  // Expected final watchers: the defaults with the first entry, "token", moved to the end.
  expected.erase(expected.begin());
  expected.push_back("token");
  EXPECT_EQ(config.watchers, expected);
  EXPECT_EQ(config.preset, "claude-code");
}

TEST(HarnessSwitchboard, IdsAreEchoedByteForByteButOnlyRuleNamesAreAdded) {
  HarnessConfig config = default_harness_config();
  // Paths, an embedded NUL, multi-byte UTF-8, one mebibyte and case or space variants of "loop".
  // None is a detector catalogue name, so each must come back unchanged in the answer and add
  // nothing.
  const std::vector<std::string> ids = {"../../x", std::string("a\0b", 3), "d\xC3\xA9tecteur \xF0\x9F\x94\x8D",
                                        std::string(1 << 20, 'z'), "LOOP", " loop"};
  for (const std::string& id : ids) {
    Json request = Json::object({{"type", "detector"}, {"id", id}, {"enabled", true}});
    // Through the text form and back, as a request carries it.
    Json answer = apply_harness_switch(config, harness_switch_from_body(body(to_json_compact(request))));
    EXPECT_EQ(answer["id"].get<std::string>(), id);
    EXPECT_EQ(answer["detectors"], default_harness_config().detectors);
  }
  EXPECT_EQ(config, default_harness_config());
  // A flood of distinct unknown names leaves the lists as short as they were.
  for (int i = 0; i < 1000; ++i) apply_harness_switch(config, HarnessSwitch{"strategy", std::to_string(i), true});
  EXPECT_EQ(config, default_harness_config());
  // Every catalogue name of its kind goes back in after it was switched off.
  for (const auto& [type, kind] : {std::pair{"observer", RuleKind::Watcher}, std::pair{"detector", RuleKind::Detector},
                                   std::pair{"strategy", RuleKind::Strategy}}) {
    const std::vector<std::string> all = default_harness_config().names(kind);
    for (const std::string& name : all) apply_harness_switch(config, HarnessSwitch{type, name, false});
    EXPECT_TRUE(config.names(kind).empty()) << type;
    // Each name is appended on its way back, so re-enabling them in catalogue order restores the
    // original order exactly.
    for (const std::string& name : all) apply_harness_switch(config, HarnessSwitch{type, name, true});
    EXPECT_EQ(config.names(kind), all) << type;
  }
}

TEST(HarnessSwitchboard, FixedAnswers) {
  // These answers do not depend on any configuration. The efficacy pair differ only in which list
  // key they carry, and sorting places it before or after "message".
  EXPECT_EQ(to_json_compact(harness_versions()), R"({"current":"0.3.0","versions":["0.3.0"]})");
  EXPECT_EQ(to_json_compact(detector_efficacy()),
            R"({"detectors":[],"message":"Efficacy data requires completed sessions"})");
  EXPECT_EQ(to_json_compact(strategy_efficacy()),
            R"({"message":"Efficacy data requires completed sessions","strategies":[]})");
}

}  // namespace
}  // namespace morva::server
