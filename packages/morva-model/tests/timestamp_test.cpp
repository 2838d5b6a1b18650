/*
 * Tests the text forms of Timestamp and the reader that parses them back. Instants are built with
 * from_civil or with raw seconds and nanos. The writer cases compare event_time_text, which ends
 * in Z, and date_time_text, which ends in +00:00, against fixed strings. The reader cases give
 * parse_rfc3339 lenient inputs, faulty inputs paired with the message expected for each, and the
 * output of to_rfc3339 in both offset styles, which must read back to the same value. Ordering and
 * now() are checked through the comparison operators.
 */
#include "morva/model/timestamp.h"

#include <gtest/gtest.h>

namespace morva {
namespace {

// Fixes one civil instant so that the fraction cases differ only in their nanosecond part.
Timestamp base(std::uint32_t nanos = 0) { return Timestamp::from_civil(2025, 3, 1, 8, 5, 9, nanos); }

// The table shows the fraction rule. A zero nanosecond part gets no fraction; any other gets 3, 6
// or 9 digits, whichever is the narrowest that holds the value exactly. So 120'000'000 ns gives
// ".120" and not ".12", 250'000 ns gives ".000250", and 123'456'700 ns needs all nine digits.
// Years outside 0000 to 9999 get a sign and as many digits as they need, year -1 is padded to
// "-0001", and second 60 is written as it stands.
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
    // The two writers differ only in their suffix, so the second expected text is the first with
    // its final Z replaced: "...08:05:09Z" becomes "...08:05:09+00:00".
    std::string plus = c.zulu;
    plus.replace(plus.size() - 1, 1, "+00:00");
    EXPECT_EQ(date_time_text(c.t), plus) << c.name;
  }
}

// The largest and smallest 64-bit second counts lie far beyond any four-digit year. The test asks
// only for a non-empty text ending in Z, so the writer must neither overflow nor fail here.
TEST(TimestampText, ExtremeSecondCountsDoNotOverflow) {
  for (std::int64_t s : {std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::int64_t>::min()}) {
    std::string text = event_time_text(Timestamp{s, 0});
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), 'Z');
  }
}

// A leap second sorts after 23:59:59.999999999 and before midnight of the next day, and year -1
// sorts before year 0.
TEST(TimestampText, OrderFollowsTime) {
  Timestamp before_leap = Timestamp::from_civil(2016, 12, 31, 23, 59, 59, 999'999'999);
  Timestamp leap = Timestamp::from_civil(2016, 12, 31, 23, 59, 60);
  Timestamp after = Timestamp::from_civil(2017, 1, 1, 0, 0, 0);
  EXPECT_LT(before_leap, leap);
  EXPECT_LT(leap, after);
  EXPECT_LT(Timestamp::from_civil(-1, 1, 1, 0, 0, 0), Timestamp::from_civil(0, 1, 1, 0, 0, 0));
}

// Only a lower bound is checked, since the clock's exact value is unknown.
TEST(TimestampText, NowIsRecent) {
  Timestamp now = Timestamp::now();
  EXPECT_GT(now, Timestamp::from_civil(2024, 1, 1, 0, 0, 0));
  // The fraction from the clock must be normalised to below one second.
  EXPECT_LT(now.nanos, 1'000'000'000u);
}

}  // namespace
}  // namespace morva

namespace morva {
namespace {

// The accepted forms include offsets with or without a colon, or with spaces in place of it,
// "utc", "z" and "t" in any case, unpadded fields, white space around separators and at the end,
// and a three-byte sign that acts as minus: 08:00 with 02:00 behind that sign gives 10:00. An
// offset can cross midnight, so 01:00+02:00 on 1 January is 23:00 the day before. A fraction
// longer than nine digits is cut, not rounded: .123456789123 keeps 123'456'789 ns. Second 60
// survives the offset, so 00:59:60.25+01:00 becomes 23:59:60.25 on the previous day.
TEST(TimestampReader, AcceptsTheLenientForms) {
  const Timestamp ten = Timestamp::from_civil(2024, 5, 1, 10, 0, 0);
  struct Case {
    const char* text;
    Timestamp expected;
  } cases[] = {
      {"2024-05-01T10:00:00Z", ten},
      {"2024-05-01T12:00:00+02:00", ten},
      {"2024-05-01T07:30:00-02:30", ten},
      {"2024-05-01T12:00:00+0200", ten},
      {"2024-05-01T12:00:00+02 00", ten},
      {"2024-05-01T12:00:00+02: :00", ten},
      {"2024-05-01T08:00:00\xE2\x88\x92" "02:00", ten},
      {"2024-05-01 10:00:00 utc", ten},
      {"2024-05-01T10:00:00uTc", ten},
      {"2024-05-01t10:00:00z", ten},
      {"2024-5-1T10:0:0Z", ten},
      {" 2024 - 05 - 01T 10 : 00 : 00 Z ", ten},
      {"2024-05-01T10:00:00Z\xE2\x80\x83", ten},  // EM SPACE is white space
      {"2024-01-01T01:00:00+02:00", Timestamp::from_civil(2023, 12, 31, 23, 0, 0)},
      {"2023-12-31T23:30:00-01:00", Timestamp::from_civil(2024, 1, 1, 0, 30, 0)},
      {"2024-05-01T10:00:00.5Z", Timestamp::from_civil(2024, 5, 1, 10, 0, 0, 500'000'000)},
      {"2024-05-01T10:00:00.123456789123Z",
       Timestamp::from_civil(2024, 5, 1, 10, 0, 0, 123'456'789)},
      {"2024-05-01T10:00:00.000250Z", Timestamp::from_civil(2024, 5, 1, 10, 0, 0, 250'000)},
      {"2016-12-31T23:59:60Z", Timestamp::from_civil(2016, 12, 31, 23, 59, 60)},
      {"2017-01-01T00:59:60.25+01:00",
       Timestamp::from_civil(2016, 12, 31, 23, 59, 60, 250'000'000)},
      {"2024-02-29T00:00:00Z", Timestamp::from_civil(2024, 2, 29, 0, 0, 0)},
      {"+10000-01-01T00:00:00Z", Timestamp::from_civil(10000, 1, 1, 0, 0, 0)},
      {"-0001-12-31T00:00:00Z", Timestamp::from_civil(-1, 12, 31, 0, 0, 0)},
      {"0-1-1T0:0:0Z", Timestamp::from_civil(0, 1, 1, 0, 0, 0)},
      {"2024-05-01T23:59:59+23:59", Timestamp::from_civil(2024, 5, 1, 0, 0, 59)},
  };
  for (const auto& c : cases) {
    Result<Timestamp> t = parse_rfc3339(c.text);
    // The assertion stops the test at the first refused text, because *t below has no value then.
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.expected) << c.text << " read as " << event_time_text(*t);
  }
}

// Every refusal gives one of four messages: premature end, invalid characters, out of range, or
// trailing input. A lone "." at the end is a premature end, but ".Z" is an invalid character,
// because a fraction needs at least one digit. Range checks use the real calendar, so 29 February
// is refused in 2023 and 30 February in every year, and second 60 passes while 61 does not.
// Offsets stop at 23:59. A year too large to hold is out of range and not invalid. Three offset
// minute digits leave a trailing digit.
TEST(TimestampReader, RefusesWithTheFirstFaultsMessage) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:00:00.", "premature end of input"},
      {"2024-05-01T10:00:00+1", "premature end of input"},
      {"2024-05-01T10:00:00+01", "premature end of input"},
      {"2024-05-01T10:00:00+01:", "premature end of input"},
      {"2024-05-01T10:00:00+01:3", "premature end of input"},
      // One character where the two minute digits belong: the minutes are
      // missing, whatever that character is.
      {"2024-05-01T10:00:00+01:x", "premature end of input"},
      {"2024-05-01T10:00:00+01x", "premature end of input"},
      {"2024-05-01T10:00:00+01:\u00e9", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05", "premature end of input"},
      {"2024/05/01T10:00:00Z", "input contains invalid characters"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00+0x:00", "input contains invalid characters"},
      {"2024-05-01T10:00:00+01:x0", "input contains invalid characters"},
      {"2024-05-01T10:00:00+01:3x", "input contains invalid characters"},
      {"2024-05-01T10:00:00+01:\u00e90", "input contains invalid characters"},
      {"2024-05-01T10:00:00 GMT", "input contains invalid characters"},
      {"2024-05-01T10:00:00#", "input contains invalid characters"},
      {"x2024-05-01T10:00:00Z", "input contains invalid characters"},
      {"2024-02-30T10:00:00Z", "input is out of range"},
      {"2023-02-29T10:00:00Z", "input is out of range"},
      {"2024-13-01T10:00:00Z", "input is out of range"},
      {"2024-00-01T10:00:00Z", "input is out of range"},
      {"2024-05-00T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:60:00Z", "input is out of range"},
      {"2024-05-01T10:00:61Z", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
      {"2024-05-01T10:00:00+05:60", "input is out of range"},
      {"2024-05-01T10:00:00-05:99", "input is out of range"},
      {"+99999999999999999999-01-01T00:00:00Z", "input is out of range"},
      {"2024-05-01T10:00:00Z extra", "trailing input"},
      {"2024-05-01T10:00:00+01:005", "trailing input"},
      {"2024-05-01T10:00:00ZZ", "trailing input"},
  };
  for (const auto& c : cases) {
    Result<Timestamp> t = parse_rfc3339(c.text);
    // gtest builds the streamed message only when the assertion fails, that is when the parse
    // succeeded, so *t has a value whenever it is read.
    ASSERT_FALSE(t) << c.text << " read as " << event_time_text(*t);
    EXPECT_EQ(t.error(), c.message) << c.text;
  }
}

// The round trip covers years up to six digits on each side of zero, a leap second with the full
// nine-digit fraction, a one-nanosecond fraction in year -1, and the epoch. Each is written in
// both offset styles.
TEST(TimestampReader, EveryWrittenTextReadsBack) {
  const Timestamp cases[] = {
      Timestamp::from_civil(2025, 3, 1, 8, 5, 9, 123'456'700),
      Timestamp::from_civil(2016, 12, 31, 23, 59, 60, 999'999'999),
      Timestamp::from_civil(10000, 1, 1, 0, 0, 0),
      Timestamp::from_civil(-1, 12, 31, 0, 0, 0, 1),
      Timestamp::from_civil(-999'999, 1, 1, 0, 0, 0),
      Timestamp::from_civil(999'999, 12, 31, 23, 59, 59),
      Timestamp{0, 0},
  };
  for (Timestamp t : cases) {
    for (OffsetStyle style : {OffsetStyle::Zulu, OffsetStyle::PlusZero}) {
      std::string text = to_rfc3339(t, style);
      Result<Timestamp> back = parse_rfc3339(text);
      ASSERT_TRUE(back) << text << ": " << back.error();
      EXPECT_EQ(*back, t) << text;
    }
  }
}

}  // namespace
}  // namespace morva
