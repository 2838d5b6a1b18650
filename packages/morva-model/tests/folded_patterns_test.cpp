// The case-folded pattern search against the plain one (lower-case text and
// pattern by the Unicode rules, then search) on the cases where a one-pass
// scan goes wrong most easily: patterns sharing a start, overlapping and
// repeated starts, a pattern at the very end, and characters whose lower case
// is ASCII or longer than the character.
#include "morva/model/folded_patterns.h"

#include <gtest/gtest.h>

#include <string>

#include "morva/model/unicode.h"

namespace morva {
namespace {

constexpr std::array<std::string_view, 6> kPatterns = {"ab", "aBc", "Abd", "bca", "K=", "xx"};
constexpr FoldedPatterns kSet{kPatterns};

std::bitset<kPatterns.size()> plain_search(std::string_view text) {
  const std::string lowered = to_lower_full(text);
  std::bitset<kPatterns.size()> found;
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    found[i] = lowered.find(to_lower_full(kPatterns[i])) != std::string::npos;
  }
  return found;
}

TEST(FoldedPatterns, FindsWhatThePlainSearchFinds) {
  struct Case {
    const char* name;
    std::string text;
    const char* found;  // bit string, pattern 0 rightmost
  } cases[] = {
      {"empty", "", "000000"},
      {"one byte", "a", "000000"},
      {"shorter than the pattern", "AB", "000001"},
      {"shared start, all three", "xABCxABD", "000111"},
      {"repeated start", "aaabc", "000011"},
      {"overlap of two patterns", "ABCA", "001011"},
      {"pattern at the end", "zzzXX", "100000"},
      {"Kelvin sign lower-cases to k", "\u212A=", "010000"},
      {"non-ASCII elsewhere", "\u00e9ab", "000001"},
      {"dotted capital I grows", "a\u0130b", "000000"},
      {"invalid UTF-8", "\xff" "abd", "000101"},
      {"NUL inside", std::string("a\0b", 3), "000000"},
  };
  for (const Case& c : cases) {
    const std::bitset<kPatterns.size()> expected(c.found);
    EXPECT_EQ(kSet.find_in(c.text), expected) << c.name;
    EXPECT_EQ(plain_search(c.text), expected) << c.name;
  }
}

TEST(FoldedPatterns, KeepsThePatternsAsGiven) {
  EXPECT_EQ(kSet.size(), kPatterns.size());
  for (std::size_t i = 0; i < kPatterns.size(); ++i) EXPECT_EQ(kSet[i], kPatterns[i]);
}

}  // namespace
}  // namespace morva
