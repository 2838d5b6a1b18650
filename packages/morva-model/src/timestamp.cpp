#include "morva/model/timestamp.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <optional>

#include "morva/model/unicode.h"
#include "utf8.h"

namespace morva {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Years the reader accepts. Far beyond what any producer writes, small enough
// that every instant in it fits the 64-bit second count with room to spare.
constexpr std::int64_t kMaxYear = 999'999;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Proleptic Gregorian calendar in 400-year eras, valid for the whole int64
// day range we can reach.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (month <= 2), month, day};
}

bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// `value` at least `width` digits wide, zeros in front; returns the end.
char* write_digits(char* p, std::uint64_t value, int width) {
  char digits[20];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const int count = static_cast<int>(end - digits);
  for (int i = count; i < width; ++i) *p++ = '0';
  std::memcpy(p, digits, static_cast<std::size_t>(count));
  return p + count;
}

// The longest date-time written: a sign and 20 year digits, the rest of the
// date and the time (15), nine digits of fraction with their point and the
// longer offset. Laid out in a buffer and appended at once: a list of many
// sessions writes two per row (`bench/session_list.sh`).
constexpr std::size_t kDateTimeBound = 64;

}  // namespace

Timestamp Timestamp::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Timestamp Timestamp::from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                unsigned minute, unsigned second, std::uint32_t nanos) {
  bool leap = second == 60;
  if (leap) second = 59;
  std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 +
                         minute * 60 + second;
  return Timestamp{seconds, nanos + (leap ? kNanosPerSecond : 0)};
}

void append_rfc3339(std::string& out, Timestamp t, OffsetStyle style) {
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  // Not seconds - days * 86400: that product overflows at the low end.
  std::int64_t second_of_day = t.seconds % kSecondsPerDay;
  if (second_of_day < 0) second_of_day += kSecondsPerDay;
  const Civil date = civil_from_days(days);
  const bool leap = t.nanos >= kNanosPerSecond;
  const std::uint32_t fraction = t.nanos % kNanosPerSecond;

  char text[kDateTimeBound];
  char* p = text;
  if (date.year >= 0 && date.year <= 9999) {
    p = write_digits(p, static_cast<std::uint64_t>(date.year), 4);
  } else {
    *p++ = date.year < 0 ? '-' : '+';
    // Negating the most negative year cannot happen: days stay far inside int64.
    p = write_digits(p, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 4);
  }
  *p++ = '-';
  p = write_digits(p, date.month, 2);
  *p++ = '-';
  p = write_digits(p, date.day, 2);
  *p++ = 'T';
  p = write_digits(p, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  *p++ = ':';
  p = write_digits(p, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  *p++ = ':';
  // A leap second is held as the second before it plus a full second of nanos.
  p = write_digits(p, static_cast<std::uint64_t>(second_of_day % 60 + (leap ? 1 : 0)), 2);
  if (fraction != 0) {
    *p++ = '.';
    if (fraction % 1'000'000 == 0) {
      p = write_digits(p, fraction / 1'000'000, 3);
    } else if (fraction % 1'000 == 0) {
      p = write_digits(p, fraction / 1'000, 6);
    } else {
      p = write_digits(p, fraction, 9);
    }
  }
  const std::string_view offset = style == OffsetStyle::Zulu ? "Z" : "+00:00";
  std::memcpy(p, offset.data(), offset.size());
  p += offset.size();
  out.append(text, p);
}

std::string to_rfc3339(Timestamp t, OffsetStyle style) {
  std::string out;
  append_rfc3339(out, t, style);
  return out;
}

namespace {

constexpr const char* kPrematureEnd = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

// A left-to-right reader of the lenient date-time grammar. Each step returns
// the message of the first fault it meets.
class DateTimeReader {
 public:
  explicit DateTimeReader(std::string_view text) : text_(text) {}

  Result<Timestamp> read() {
    std::int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t fraction = 0;
    std::int64_t offset = 0;
    const char* fault = nullptr;
    bool year_out_of_range = false;

    (fault = year_field(year, year_out_of_range)) || (fault = punct('-')) ||
        (fault = number(month, 2)) || (fault = punct('-')) || (fault = number(day, 2)) ||
        (fault = separator()) || (skip_spaces(), fault = number(hour, 2)) ||
        (fault = punct(':')) || (fault = number(minute, 2)) || (fault = punct(':')) ||
        (skip_spaces(), fault = number(second, 2)) || (fault = fraction_field(fraction)) ||
        (skip_spaces(), fault = offset_field(offset)) || (fault = trailing());
    if (fault != nullptr) return Error{fault};

    if (year_out_of_range || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60) {
      return Error{kOutOfRange};
    }
    Timestamp local = Timestamp::from_civil(year, month, day, hour, minute, second, fraction);
    local.seconds -= offset;
    return local;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // The code point at the cursor and its length; length 0 for a stray byte.
  std::size_t current(char32_t& c) const {
    std::size_t n = utf8::sequence_length(text_, pos_);
    c = n == 0 ? 0 : utf8::decode(text_, pos_, n);
    return n;
  }

  void skip_spaces() {
    while (!at_end()) {
      char32_t c;
      std::size_t n = current(c);
      if (n == 0 || !is_white_space(c)) return;
      pos_ += n;
    }
  }

  // Spaces, then `c`.
  const char* punct(char c) {
    skip_spaces();
    if (at_end()) return kPrematureEnd;
    if (peek() != c) return kInvalid;
    ++pos_;
    return nullptr;
  }

  // Spaces, then one to `max_digits` digits.
  const char* number(unsigned& value, int max_digits) {
    skip_spaces();
    if (at_end()) return kPrematureEnd;
    if (!is_digit(peek())) return kInvalid;
    value = 0;
    for (int i = 0; i < max_digits && !at_end() && is_digit(peek()); ++i) {
      value = value * 10 + static_cast<unsigned>(peek() - '0');
      ++pos_;
    }
    return nullptr;
  }

  const char* year_field(std::int64_t& year, bool& out_of_range) {
    skip_spaces();
    if (at_end()) return kPrematureEnd;
    if (peek() == '+' || peek() == '-') {
      bool negative = peek() == '-';
      ++pos_;
      if (at_end()) return kPrematureEnd;
      if (!is_digit(peek())) return kInvalid;
      std::int64_t value = 0;
      while (!at_end() && is_digit(peek())) {
        if (value <= kMaxYear) value = value * 10 + (peek() - '0');
        ++pos_;
      }
      if (value > kMaxYear) out_of_range = true;
      year = negative ? -value : value;
      return nullptr;
    }
    unsigned value = 0;
    if (const char* fault = number(value, 4)) return fault;
    year = value;
    return nullptr;
  }

  const char* separator() {
    if (at_end()) return kPrematureEnd;
    char c = peek();
    if (c != 'T' && c != 't' && c != ' ') return kInvalid;
    ++pos_;
    return nullptr;
  }

  const char* fraction_field(std::uint32_t& nanos) {
    if (at_end() || peek() != '.') return nullptr;
    ++pos_;
    if (at_end()) return kPrematureEnd;
    if (!is_digit(peek())) return kInvalid;
    std::uint32_t value = 0;
    int count = 0;
    while (!at_end() && is_digit(peek())) {
      if (count < 9) {
        value = value * 10 + static_cast<std::uint32_t>(peek() - '0');
        ++count;
      }
      ++pos_;
    }
    for (; count < 9; ++count) value *= 10;
    nanos = value;
    return nullptr;
  }

  static bool ascii_equal_ignoring_case(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != upper[i]) return false;
    }
    return true;
  }

  const char* offset_field(std::int64_t& offset_seconds) {
    if (at_end()) return kPrematureEnd;
    if (peek() == 'Z' || peek() == 'z') {
      ++pos_;
      return nullptr;
    }
    if (ascii_equal_ignoring_case(text_.substr(pos_, 3), "UTC")) {
      pos_ += 3;
      return nullptr;
    }
    int sign;
    if (peek() == '+') {
      sign = 1;
      ++pos_;
    } else if (peek() == '-') {
      sign = -1;
      ++pos_;
    } else if (text_.substr(pos_, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      sign = -1;
      pos_ += 3;
    } else {
      return kInvalid;
    }
    int hours = 0;
    for (int i = 0; i < 2; ++i) {
      if (at_end()) return kPrematureEnd;
      if (!is_digit(peek())) return kInvalid;
      hours = hours * 10 + (peek() - '0');
      ++pos_;
    }
    while (!at_end()) {
      char32_t c;
      std::size_t n = current(c);
      if (n == 0 || (c != U':' && !is_white_space(c))) break;
      pos_ += n;
    }
    // With fewer than two characters left the minutes are missing, whatever
    // the one character is; only two or more can be wrong ones.
    if (at_end()) return kPrematureEnd;
    char32_t first;
    const std::size_t first_length = std::max<std::size_t>(current(first), 1);
    if (pos_ + first_length >= text_.size()) return kPrematureEnd;
    const char tens = peek();
    const char units = text_[pos_ + 1];
    if (!is_digit(tens) || !is_digit(units)) return kInvalid;
    pos_ += 2;
    if (tens > '5') return kOutOfRange;  // minutes 60..99
    int minutes = (tens - '0') * 10 + (units - '0');
    if (hours >= 24) return kOutOfRange;
    offset_seconds = sign * (hours * 3600 + minutes * 60);
    return nullptr;
  }

  const char* trailing() {
    skip_spaces();
    return at_end() ? nullptr : kTrailing;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Timestamp> parse_rfc3339(std::string_view text) { return DateTimeReader(text).read(); }

}  // namespace morva
