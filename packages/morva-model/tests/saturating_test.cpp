/*
 * Tests the helpers in saturating.h. Unsigned 64-bit additions and sums, taken from initializer
 * lists, vectors or map values, stop at the largest value instead of wrapping. Casts from double
 * truncate, send NaN and negatives to zero, and clamp at the target type's maximum.
 */
#include "morva/model/saturating.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace morva {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 2^63, so two of them add to exactly one past kMax.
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
  // The table covers the edge cases: an empty sum is 0, and a zero after the maximum leaves it at
  // the maximum.
  for (const auto& c : cases) EXPECT_EQ(saturating_sum(c.values), c.sum) << c.name;
  // kHalf + (kHalf - 1) equals kMax exactly, the largest sum that needs no clamping.
  EXPECT_EQ(saturating_add(kHalf, kHalf - 1), kMax);
  EXPECT_EQ(saturating_add(kMax, kMax), kMax);
}

TEST(Saturating, SumsOfRangesAndMaps) {
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add(kMax - 2, 1), kMax - 1);
  EXPECT_EQ(saturating_sum({kMax, 1, 5}), kMax) << "no wrap back to 5";
  EXPECT_EQ(saturating_sum({}), 0u);
  EXPECT_EQ(saturating_sum_of(std::vector<std::uint64_t>{kMax / 2, kMax / 2, 2}), kMax);
  const std::map<std::string, std::uint64_t> counts = {{"a", kMax}, {"b", 3}};
  EXPECT_EQ(saturating_sum_of(counts), kMax);
  EXPECT_EQ(saturating_sum_of(std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}), 5u);
}

TEST(Saturating, RealToCountTruncatesAndClamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    std::uint32_t expected;
  } cases[] = {
      {0.29 * 100, 28},  // just below 29 in binary
      {85.7, 85},       {0.0, 0},         {-0.2, 0},         {-1e300, 0},
      {nan, 0},         {-inf, 0},        {inf, 4294967295u}, {5e9, 4294967295u},
      {4294967295.0, 4294967295u},        {4294967295.9, 4294967295u},
      {4294967296.0, 4294967295u},        {0.999, 0},         {1.0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_cast<std::uint32_t>(c.value), c.expected) << c.value;
  }
  // This double is 2^64, one past the largest 64-bit value, so it clamps to kMax.
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19), kMax);
  EXPECT_EQ(saturating_cast<std::uint64_t>(9007199254740993.0), 9007199254740992u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(nan), 0u);
}

}  // namespace
}  // namespace morva
