// The skills catalogue and its operations, from request bodies to answers.
#include "views/skills.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace morva::server {
namespace {

// A parse failure is flagged without ending the test, with the text shown. The call then gets a
// null Json, so the operation under test still runs on it.
Json body(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

// The rows are compared as a set of compact texts, so the order of the skills in the answer does
// not matter. Each list row carries preset "solo".
TEST(Skills, ListHoldsTheThreeBuiltInManifests) {
  Json answer = skill_list_json();
  EXPECT_EQ(answer["total"], 3);
  std::set<std::string> rows;
  for (const Json& skill : answer["skills"]) rows.insert(to_json_compact(skill));
  EXPECT_EQ(rows,
            (std::set<std::string>{
                R"({"author":"morvalabs","description":"Maximum security posture","detectors":["secret_leak","prompt_injection"],"name":"security-first","observers":["security","compliance"],"preset":"solo","strategies":["circuit_break","isolate","quarantine"],"tags":["security","production"],"version":"1.0.0"})",
                R"({"author":"morvalabs","description":"Minimum cost configuration","detectors":["cost_anomaly","model_mismatch"],"name":"cost-optimizer","observers":["token","cost"],"preset":"solo","strategies":["degrade","escalate"],"tags":["cost","dev"],"version":"1.0.0"})",
                R"({"author":"morvalabs","description":"Maximum accuracy with adversarial verification","detectors":["accuracy_risk","hallucination","variety_collapse"],"name":"accuracy-max","observers":["accuracy","context_quality"],"preset":"solo","strategies":["diversify","nudge","replace"],"tags":["quality"],"version":"1.0.0"})"}));
}

TEST(Skills, GetByExactName) {
  // The detail answer has no preset key, unlike the same skill's row in the list.
  EXPECT_EQ(to_json_compact(skill_detail_json("security-first")),
            R"({"author":"morvalabs","description":"Maximum security posture","detectors":["secret_leak","prompt_injection"],"name":"security-first","observers":["security","compliance"],"strategies":["circuit_break","isolate","quarantine"],"tags":["security","production"],"version":"1.0.0"})");
  // Lookup is exact: a different case, a trailing space, an empty name or a path-like name each
  // give the not-found object echoing that name.
  for (const std::string name : {"Security-First", "security-first ", "", "../../etc/passwd"}) {
    EXPECT_EQ(skill_detail_json(name), Json::object({{"error", "skill not found"}, {"name", name}}));
  }
}

// Composition concatenates each skill's lists in request order and drops repeats, keeping the
// first place. Unknown names and non-string entries are skipped. The error comes when no known
// skill remains, including when "skills" is not an array or the body is not an object.
TEST(Skills, Compose) {
  struct Case {
    const char* body;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"skills":["cost-optimizer","security-first"]})",
       R"({"detectors":["cost_anomaly","model_mismatch","secret_leak","prompt_injection"],"observers":["token","cost","security","compliance"],"preset":"solo","strategies":["degrade","escalate","circuit_break","isolate","quarantine"]})"},
      {R"({"skills":["accuracy-max","accuracy-max"]})",
       R"({"detectors":["accuracy_risk","hallucination","variety_collapse"],"observers":["accuracy","context_quality"],"preset":"solo","strategies":["diversify","nudge","replace"]})"},
      {R"({"skills":["no-such",7,"accuracy-max"]})",
       R"({"detectors":["accuracy_risk","hallucination","variety_collapse"],"observers":["accuracy","context_quality"],"preset":"solo","strategies":["diversify","nudge","replace"]})"},
      {R"({"skills":"security-first"})", R"({"error":"no valid skills found"})"},
      {R"({"skills":[]})", R"({"error":"no valid skills found"})"},
      {R"({"skills":["Security-First",null]})", R"({"error":"no valid skills found"})"},
      {R"({})", R"({"error":"no valid skills found"})"},
      {R"([])", R"({"error":"no valid skills found"})"},
      {R"(null)", R"({"error":"no valid skills found"})"},
      {R"(["security-first"])", R"({"error":"no valid skills found"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_compact(skill_composition_json(body(c.body))), c.answer) << c.body;
  }
}

// Merging keeps each value at its first appearance across all manifests, including repeats inside
// one list ({"x","y","x"} gives x, y). preset is the last one set, so a manifest without one
// leaves it alone. It stays nullopt when no manifest has one.
TEST(Skills, MergeKeepsFirstPlacesAndTheLastPreset) {
  SkillManifest a{"a", "1", "", "", {}, "first", {"x", "y", "x"}, {"d"}, {}};
  SkillManifest b{"b", "1", "", "", {}, std::nullopt, {"y", "z"}, {}, {"s", "s"}};
  SkillManifest c{"c", "1", "", "", {}, "last", {}, {"d", "e"}, {}};
  SkillComposition merged = merge_skills({&a, &b, &c, &b});
  EXPECT_EQ(merged.watchers, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(merged.detectors, (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(merged.strategies, (std::vector<std::string>{"s"}));
  EXPECT_EQ(merged.preset, "last");  // b has none and leaves it
  EXPECT_EQ(merge_skills({&b}).preset, std::nullopt);

  const SkillCatalogue catalogue = builtin_skill_catalogue();
  // Unknown names are dropped but repeats are kept: three names give two manifests, both
  // accuracy-max.
  EXPECT_EQ(find_skills({"accuracy-max", "nope", "accuracy-max"}, catalogue).size(), 2u);
}

TEST(Skills, Validate) {
  struct Case {
    const char* body;
    const char* answer;
  };
  const char* both = R"({"errors":["Skill must specify at least one observer or detector","Description is required"],"valid":false})";
  const char* no_rules = R"({"errors":["Skill must specify at least one observer or detector"],"valid":false})";
  const char* ok = R"({"errors":[],"valid":true})";
  const Case cases[] = {
      {"{}", no_rules},
      {R"({"detectors":["loop"]})", ok},
      {R"({"observers":[1,2]})", no_rules},
      {R"({"observers":"token"})", no_rules},
      {R"({"strategies":["nudge"]})", no_rules},
      {R"({"description":"TODO"})", both},
      {R"({"description":"todo","observers":["token"]})", ok},
      {R"({"description":"","detectors":["made-up"]})", ok},
      {R"({"description":"TODO","detectors":["loop"]})", R"({"errors":["Description is required"],"valid":false})"},
      {R"({"description":5,"detectors":["loop"]})", ok},
      {"[]", no_rules},
      {"null", no_rules},
      {R"("x")", no_rules},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_compact(skill_validation_json(body(c.body))), c.answer) << c.body;
  }
}

TEST(Skills, ManifestDefaults) {
  // A non-string name becomes "unnamed", and a null version becomes "0.1.0". Missing texts become
  // empty. Tags keep only their string entries, and preset is taken only when it is a string.
  SkillManifest m = manifest_from_body(body(R"({"name":5,"version":null,"tags":["a",1,"b"],"preset":"solo"})"));
  EXPECT_EQ(m.name, "unnamed");
  EXPECT_EQ(m.version, "0.1.0");
  EXPECT_EQ(m.description, "");
  EXPECT_EQ(m.author, "");
  EXPECT_EQ(m.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.preset, "solo");
  EXPECT_EQ(manifest_from_body(body(R"({"preset":3})")).preset, std::nullopt);
}

TEST(Skills, ScaffoldThenValidateFailsBothChecks) {
  struct Case {
    const char* body;
    const char* name;
  };
  const Case cases[] = {{"{}", "my-skill"}, {R"({"name":7})", "my-skill"}, {R"({"name":""})", ""},
                        {"[]", "my-skill"}, {R"({"name":"../../etc/passwd"})", "../../etc/passwd"}};
  for (const Case& c : cases) {
    Json answer = skill_scaffold_json(body(c.body));
    Json expected = Json::object({{"description", "TODO"}, {"detectors", Json::array()}, {"name", c.name},
                                  {"observers", Json::array()}, {"strategies", Json::array()},
                                  {"tags", Json::array()}, {"version", "0.1.0"}});
    EXPECT_EQ(answer, expected) << c.body;
    EXPECT_EQ(skill_validation_json(answer)["errors"].size(), 2u);
  }
}

}  // namespace
}  // namespace morva::server
