#include "morva/model/timestamp.h"

#include <gtest/gtest.h>

namespace morva {
namespace {

Timestamp base(std::uint32_t nanos = 0) { return Timestamp::from_civil(2025, 3, 1, 8, 5, 9, nanos); }

TEST(TimestampText, FractionWidthFollowsTheValue) {
  struct Case {
    const char* name;
    Timestamp t;
    const char* zulu;
  } cases[] = {
      {"whole second", base(), "2025-03-01T08:05:09Z"},
      {"5 ms", base(5'000'000), "2025-03-01T08:05:09.005Z"},
      {"120 ms keeps its zero", base(120'000'000), "2025-03-01T08:05:09.120Z"},
      {"1 us", base(1'000), "2025-03-01T08:05:09.000001Z"},
      {"250 us", base(250'000), "2025-03-01T08:05:09.000250Z"},
      {"1 ns", base(1), "2025-03-01T08:05:09.000000001Z"},
      {"123456700 ns", base(123'456'700), "2025-03-01T08:05:09.123456700Z"},
      {"leap second", Timestamp::from_civil(2016, 12, 31, 23, 59, 60), "2016-12-31T23:59:60Z"},
      {"inside a leap second", Timestamp::from_civil(2016, 12, 31, 23, 59, 60, 500'000'000),
       "2016-12-31T23:59:60.500Z"},
      {"epoch", Timestamp{0, 0}, "1970-01-01T00:00:00Z"},
      {"before the epoch", Timestamp{-1, 999'999'999}, "1969-12-31T23:59:59.999999999Z"},
      {"year 0", Timestamp::from_civil(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
      {"year 9999", Timestamp::from_civil(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {"year 10000", Timestamp::from_civil(10000, 1, 1, 0, 0, 0), "+10000-01-01T00:00:00Z"},
      {"year -1", Timestamp::from_civil(-1, 12, 31, 0, 0, 0), "-0001-12-31T00:00:00Z"},
      {"year -12345", Timestamp::from_civil(-12345, 6, 1, 0, 0, 0), "-12345-06-01T00:00:00Z"},
      {"leap day", Timestamp::from_civil(2024, 2, 29, 12, 0, 0), "2024-02-29T12:00:00Z"},
      {"year 2262 is past chrono's nanosecond range", Timestamp::from_civil(2300, 1, 1, 0, 0, 0),
       "2300-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_time_text(c.t), c.zulu) << c.name;
    std::string plus = c.zulu;
    plus.replace(plus.size() - 1, 1, "+00:00");
    EXPECT_EQ(date_time_text(c.t), plus) << c.name;
  }
}

TEST(TimestampText, ExtremeSecondCountsDoNotOverflow) {
  for (std::int64_t s : {std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::int64_t>::min()}) {
    std::string text = event_time_text(Timestamp{s, 0});
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), 'Z');
  }
}

TEST(TimestampText, OrderFollowsTime) {
  Timestamp before_leap = Timestamp::from_civil(2016, 12, 31, 23, 59, 59, 999'999'999);
  Timestamp leap = Timestamp::from_civil(2016, 12, 31, 23, 59, 60);
  Timestamp after = Timestamp::from_civil(2017, 1, 1, 0, 0, 0);
  EXPECT_LT(before_leap, leap);
  EXPECT_LT(leap, after);
  EXPECT_LT(Timestamp::from_civil(-1, 1, 1, 0, 0, 0), Timestamp::from_civil(0, 1, 1, 0, 0, 0));
}

TEST(TimestampText, NowIsRecent) {
  Timestamp now = Timestamp::now();
  EXPECT_GT(now, Timestamp::from_civil(2024, 1, 1, 0, 0, 0));
  EXPECT_LT(now.nanos, 1'000'000'000u);
}

}  // namespace
}  // namespace morva
