// Shortest round-trip digits of a double, laid out by hand: the JSON writer and
// the debug text place the switch to exponent form at different exponents and
// spell the exponent differently, and no library layout matches either.
#pragma once

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <string>

namespace morva::number_text {

struct Decimal {
  bool negative = false;
  char digits[24] = {};  // significant digits, no point
  int count = 0;
  int exponent = 0;  // decimal exponent of the first digit
};

// `value` must be finite.
inline Decimal decompose(double value) {
  char buf[40];
  // Without a precision, to_chars gives the shortest digits that read back
  // exactly, picking the nearest among equally short ones.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  if (p < end) {
    const char* q = p + 1;
    if (*q == '+') ++q;  // from_chars takes no plus sign
    std::from_chars(q, end, d.exponent);
  }
  return d;
}

// The longest layout either form writes: a sign, 17 significant digits, at
// most 15 zeros or four of them after "0.", a point, and "e-308". Both forms
// are laid out in a buffer of this size and appended at once: appending byte
// by byte was most of the cost of writing the health scores of a long
// session list (`bench/session_list.sh`).
inline constexpr std::size_t kLayoutBound = 48;

// `plus_sign` puts "+" before a non-negative exponent ("1e+16" in JSON, "1e16"
// in debug texts). Returns the end of what it wrote at `p`.
inline char* write_exponent_form(char* p, const Decimal& d, bool plus_sign) {
  if (d.negative) *p++ = '-';
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    std::memcpy(p, d.digits + 1, static_cast<std::size_t>(d.count - 1));
    p += d.count - 1;
  }
  *p++ = 'e';
  if (d.exponent < 0) {
    *p++ = '-';
  } else if (plus_sign) {
    *p++ = '+';
  }
  return std::to_chars(p, p + 8, std::abs(d.exponent)).ptr;
}

// Plain decimal with at least one digit after the point; the exponent must be
// at most 15 and at least -5. Returns the end of what it wrote at `p`.
inline char* write_plain_form(char* p, const Decimal& d) {
  if (d.negative) *p++ = '-';
  if (d.exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    const std::size_t zeros = static_cast<std::size_t>(-d.exponent - 1);
    std::memset(p, '0', zeros);
    p += zeros;
    std::memcpy(p, d.digits, static_cast<std::size_t>(d.count));
    return p + d.count;
  }
  const int whole = d.exponent + 1;
  if (d.count > whole) {
    std::memcpy(p, d.digits, static_cast<std::size_t>(whole));
    p += whole;
    *p++ = '.';
    std::memcpy(p, d.digits + whole, static_cast<std::size_t>(d.count - whole));
    return p + (d.count - whole);
  }
  std::memcpy(p, d.digits, static_cast<std::size_t>(d.count));
  p += d.count;
  std::memset(p, '0', static_cast<std::size_t>(whole - d.count));
  p += whole - d.count;
  *p++ = '.';
  *p++ = '0';
  return p;
}

inline void append_exponent_form(std::string& out, const Decimal& d, bool plus_sign) {
  char text[kLayoutBound];
  out.append(text, write_exponent_form(text, d, plus_sign));
}

inline void append_plain_form(std::string& out, const Decimal& d) {
  char text[kLayoutBound];
  out.append(text, write_plain_form(text, d));
}

}  // namespace morva::number_text
