// The assets as served and installed carry the facts the build fills in: the
// project's version and the rule keys of the harness's rule table (the build
// itself refuses an asset with a placeholder left over).
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "morva/harness/rule_table.h"
#include "morva/model/json.h"
#include "morva/model/version.h"
#include "ingest/harness_config.h"
#include "routes/dashboard.h"

namespace morva::server {
namespace {

std::vector<std::string> texts(std::span<const std::string_view> keys) { return {keys.begin(), keys.end()}; }

// The object the build wrote after "const RULE_KEYS = " on one line.
Json served_rule_keys(std::string_view script) {
  constexpr std::string_view kLead = "\nconst RULE_KEYS = ";
  const std::size_t at = script.find(kLead);
  if (at == std::string_view::npos) return nullptr;
  const std::size_t begin = at + kLead.size();
  const std::size_t end = script.find(";\r\n", begin);
  return parse_json(script.substr(begin, end - begin)).value_or(nullptr);
}

TEST(Assets, TheDashboardListsTheRuleTableInTheHarnessRoutesOrder) {
  const Json keys = served_rule_keys(serve_app_js().body);
  ASSERT_TRUE(keys.is_object()) << "no RULE_KEYS line in the served app.js";
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys["observers"].get<std::vector<std::string>>(), texts(kWatcherKeys));
  EXPECT_EQ(keys["detectors"].get<std::vector<std::string>>(), texts(kDetectorKeys));
  const auto strategies = keys["strategies"].get<std::vector<std::string>>();
  EXPECT_EQ(strategies, default_harness_config().strategies);
  EXPECT_TRUE(std::is_permutation(strategies.begin(), strategies.end(), kStrategyKeys.begin(), kStrategyKeys.end()));
}

TEST(Assets, TheVersionIsTheProjectsInTheDashboardAndTheHook) {
  const std::string script = serve_app_js().body;
  EXPECT_NE(script.find("const VERSION = \"" + std::string(kVersion) + "\";\r\n"), std::string::npos);
  const std::string agent = "export const USER_AGENT = \"Morva-Observe/" + std::string(kVersion) + "\";\r\n";
  EXPECT_NE(assets::observe_hook_mjs().find(agent), std::string_view::npos);
}

}  // namespace
}  // namespace morva::server
