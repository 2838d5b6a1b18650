#include "morva/model/saturating.h"

#include <gtest/gtest.h>

namespace morva {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;

TEST(Saturating, StopsAtTheLargestValueInsteadOfWrapping) {
  struct Case {
    const char* name;
    std::initializer_list<std::uint64_t> values;
    std::uint64_t sum;
  } cases[] = {
      {"nothing", {}, 0},
      {"small", {3, 4}, 7},
      {"exactly the largest", {kMax - 1, 1}, kMax},
      {"two halves", {kHalf, kHalf}, kMax},
      {"past the largest then more", {kMax, 1, 5}, kMax},
      {"zero after the largest", {kMax, 0}, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_sum(c.values), c.sum) << c.name;
  EXPECT_EQ(saturating_add(kHalf, kHalf - 1), kMax);
  EXPECT_EQ(saturating_add(kMax, kMax), kMax);
}

}  // namespace
}  // namespace morva
