// A UTC instant with nanosecond resolution over a year range far beyond
// 0..9999 (std::chrono nanosecond time points end in 2262), and its RFC 3339
// texts. Plain value; safe to share between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "morva/model/result.h"

namespace morva {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z, leap seconds not counted.
  std::int64_t seconds = 0;
  // 0..999'999'999; 1e9 and above means "inside the leap second" that follows
  // `seconds`, written as second 60.
  std::uint32_t nanos = 0;

  static Timestamp now();
  static Timestamp from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                              unsigned minute, unsigned second, std::uint32_t nanos = 0);

  auto operator<=>(const Timestamp&) const = default;
};

enum class OffsetStyle { Zulu, PlusZero };

// YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff] then "Z" or "+00:00". The
// fraction width is chosen by value; years outside 0..9999 carry a sign and at
// least four digits.
void append_rfc3339(std::string& out, Timestamp t, OffsetStyle style);
std::string to_rfc3339(Timestamp t, OffsetStyle style);

// Event time stamps end in "Z"; every other date-time of the system in "+00:00".
inline std::string event_time_text(Timestamp t) { return to_rfc3339(t, OffsetStyle::Zulu); }
inline std::string date_time_text(Timestamp t) { return to_rfc3339(t, OffsetStyle::PlusZero); }

// Lenient reader: "T", "t" or a blank between date and time, one- or two-digit
// fields, a fraction of any length, "Z"/"z"/"UTC" in any case or a +/-/U+2212
// offset as HH:MM or HHMM. Errors: "premature end of input", "input contains
// invalid characters", "input is out of range", "trailing input".
Result<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace morva
