#include "morva/py/preset_names.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace morva::py {
namespace {

using namespace std::string_literals;

struct Case {
  std::string text;
  Preset expected;
};

TEST(ParsePreset, NamesAliasesAndNearMisses) {
  const Case cases[] = {
      // own names and aliases, in any letter case
      {"claude-code", Preset::ClaudeCode},
      {"Claude-Code", Preset::ClaudeCode},
      {"CLAUDE", Preset::ClaudeCode},
      {"cLaUdE", Preset::ClaudeCode},
      {"Q", Preset::AmazonQ},
      {"amazon-q", Preset::AmazonQ},
      {"V0", Preset::V0},
      {"CREW", Preset::Crewai},
      {"Swarm", Preset::OpenaiSwarm},
      {"SK", Preset::SemanticKernel},
      {"atomic", Preset::AtomicAgents},
      {"Bee", Preset::BeeAgent},
      {"PYDANTIC", Preset::PydanticAi},
      {"vercel", Preset::VercelAi},
      {"Replit", Preset::ReplitAgent},
      {"pear", Preset::Pearai},
      {"BOLT", Preset::BoltNew},
      {"SEMANTIC-KERNEL", Preset::SemanticKernel},  // 15 bytes, the longest
      {"custom", Preset::Custom},
      // full Unicode lower-casing: KELVIN SIGN lowers to an ASCII k
      {"HAYSTAC\u212A", Preset::Haystack},
      {"haystac\u212A", Preset::Haystack},
      {"HAY\u212ASTACK", Preset::Solo},  // "haykstack"
      // near misses: nothing is trimmed and no separator stands for another
      {"claude code", Preset::Solo},
      {"claude_code", Preset::Solo},
      {"openai_swarm", Preset::Solo},
      {" solo", Preset::Solo},
      {"langgraph ", Preset::Solo},
      {"", Preset::Solo},
      {"claude-code-agent", Preset::Solo},  // begins with a name, too long
      {"claude-codeXYZ", Preset::Solo},     // 14 bytes
      {"crewai\n", Preset::Solo},
      {"crew\0"s, Preset::Solo},
      // U+0130 lowers to "i" + U+0307, not to a plain "i" (the simple mapping
      // would make the second one crewai)
      {"P\u0130PE", Preset::Solo},
      {"CREWA\u0130", Preset::Solo},
      {"dsp\u00FF", Preset::Solo},
      {"\xff\xfe", Preset::Solo},  // not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_preset(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

TEST(ParsePreset, EveryCanonicalNameGivesItsOwnPosition) {
  auto names = preset_names();
  ASSERT_EQ(names.size(), kPresetCount);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(parse_preset(names[i])), i) << names[i];
    std::string upper(names[i]);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(static_cast<std::size_t>(parse_preset(upper)), i) << upper;
  }
}

}  // namespace
}  // namespace morva::py
