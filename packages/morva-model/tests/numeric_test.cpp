/*
 * Checks the helpers in numeric.h. Unsigned 64-bit additions and sums stop at kU64Max instead of
 * wrapping, whether the terms come from an initializer list, a vector or a map's values.
 * saturating_cast from double truncates toward zero, sends NaN and negatives to 0, and clamps
 * anything above the target type's maximum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "morva/model/numeric.h"

namespace morva {
namespace {

TEST(Saturating, SumsStopAtTheLargestValue) {
  EXPECT_EQ(saturating_add(kU64Max, 1), kU64Max);
  EXPECT_EQ(saturating_add(kU64Max - 1, 1), kU64Max);
  EXPECT_EQ(saturating_add(kU64Max - 2, 1), kU64Max - 1);
  // Once the sum reaches the maximum, later terms cannot wrap it round to a small value.
  EXPECT_EQ(saturating_sum({kU64Max, 1, 5}), kU64Max) << "no wrap back to 5";
  EXPECT_EQ(saturating_sum({}), 0u);
  // kU64Max / 2 twice gives kU64Max - 1, and adding 2 would pass the top, so the sum clamps.
  EXPECT_EQ(saturating_sum_of(std::vector<std::uint64_t>{kU64Max / 2, kU64Max / 2, 2}), kU64Max);
  const std::map<std::string, std::uint64_t> counts = {{"a", kU64Max}, {"b", 3}};
  EXPECT_EQ(saturating_sum_of(counts), kU64Max);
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
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19), kU64Max);
  // The literal is not representable as a double and is rounded to 9007199254740992 before the
  // cast runs, which is why that is the expected result.
  EXPECT_EQ(saturating_cast<std::uint64_t>(9007199254740993.0), 9007199254740992u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(nan), 0u);
}

}  // namespace
}  // namespace morva
