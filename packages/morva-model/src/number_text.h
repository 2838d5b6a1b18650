// Shortest round-trip digits of a double, laid out by hand: the JSON writer and
// the debug text place the switch to exponent form at different exponents and
// spell the exponent differently, and no library layout matches either.
#pragma once

#include <charconv>
#include <cstdlib>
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

// `plus_sign` puts "+" before a non-negative exponent ("1e+16" in JSON, "1e16"
// in debug texts).
inline void append_exponent_form(std::string& out, const Decimal& d, bool plus_sign) {
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  if (d.exponent < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  out += std::to_string(std::abs(d.exponent));
}

// Plain decimal with at least one digit after the point.
inline void append_plain_form(std::string& out, const Decimal& d) {
  if (d.negative) out += '-';
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.count));
    return;
  }
  int whole = d.exponent + 1;
  for (int i = 0; i < whole; ++i) out += i < d.count ? d.digits[i] : '0';
  out += '.';
  if (d.count > whole) {
    out.append(d.digits + whole, static_cast<std::size_t>(d.count - whole));
  } else {
    out += '0';
  }
}

}  // namespace morva::number_text
