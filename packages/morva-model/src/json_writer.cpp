#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "json_walk.h"
#include "morva/model/json.h"
#include "number_text.h"
#include "utf8.h"

namespace morva {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The end of the run from `i` of bytes 0x20..0x7F other than '"' and '\\',
// tested eight at a time (the bit tricks find a byte below 0x20, a byte with
// the high bit set, and a byte equal to '"' or '\\' in one word).
std::size_t plain_ascii_prefix(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (i + sizeof(std::uint64_t) <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    const std::uint64_t special = ((word - kOnes * 0x20) & ~word & kHighs) | (word & kHighs) |
                                  has_zero_byte(word ^ (kOnes * '"')) |
                                  has_zero_byte(word ^ (kOnes * '\\'));
    if (special != 0) break;
    i += sizeof word;
  }
  return i;
}

void append_integer(std::string& out, const Json& value) {
  if (value.is_number_unsigned()) {
    out += std::to_string(value.get<std::uint64_t>());
  } else {
    out += std::to_string(value.get<std::int64_t>());
  }
}

// Scalars and empty containers, identical in the compact and pretty forms.
void append_json_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      append_integer(out, value);
      break;
    case Json::value_t::number_float:
      append_json_number(out, value.get<double>());
      break;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      out += "[]";
      break;
    case Json::value_t::object:
      out += "{}";
      break;
    case Json::value_t::binary: {
      // Never produced by the parser; written as the array of its bytes.
      out += '[';
      bool first = true;
      for (std::uint8_t b : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
  }
}

struct CompactStyle {
  void scalar(std::string& out, const Json& v) { append_json_scalar(out, v); }
  void open(std::string& out, const Json& v) { out += v.is_object() ? '{' : '['; }
  void close(std::string& out, const Json& v, std::size_t) { out += v.is_object() ? '}' : ']'; }
  void before(std::string& out, bool first, std::size_t) {
    if (!first) out += ',';
  }
  void key(std::string& out, const std::string& k) {
    append_json_string(out, k);
    out += ':';
  }
};

struct PrettyStyle {
  static constexpr std::size_t kIndent = 2;
  void newline(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(depth * kIndent, ' ');
  }
  void scalar(std::string& out, const Json& v) { append_json_scalar(out, v); }
  void open(std::string& out, const Json& v) { out += v.is_object() ? '{' : '['; }
  void close(std::string& out, const Json& v, std::size_t depth) {
    newline(out, depth - 1);
    out += v.is_object() ? '}' : ']';
  }
  void before(std::string& out, bool first, std::size_t depth) {
    if (!first) out += ',';
    newline(out, depth);
  }
  void key(std::string& out, const std::string& k) {
    append_json_string(out, k);
    out += ": ";
  }
};

// Below 2^53 every integer is a double and the spacing of doubles is at most
// 1, so the shortest digits that read back are the integer's own (any
// shorter text names another integer, at least 1 away). Such a value is
// written in plain form, its digits and ".0", without the general search
// for the shortest digits; whole reals (a health dimension at 1) are common.
constexpr double kExactIntegerBound = 9007199254740992.0;  // 2^53

// `value` is a whole number of magnitude below `kExactIntegerBound`; -0 keeps
// its sign, as in the general form.
void append_integral_real(std::string& out, double value) {
  char text[number_text::kLayoutBound];
  char* p = text;
  if (std::signbit(value)) *p++ = '-';
  p = std::to_chars(p, text + sizeof text, static_cast<std::uint64_t>(std::fabs(value))).ptr;
  *p++ = '.';
  *p++ = '0';
  out.append(text, p);
}

}  // namespace

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::fabs(value) < kExactIntegerBound && value == std::trunc(value)) {
    append_integral_real(out, value);
    return;
  }
  number_text::Decimal d = number_text::decompose(value);
  if (d.exponent >= -5 && d.exponent <= 15) {
    number_text::append_plain_form(out, d);
  } else {
    number_text::append_exponent_form(out, d, /*plus_sign=*/true);
  }
}

std::string json_number_text(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Bytes written as they are go out a run at a time: long texts (tool
    // results) are mostly such runs, and a byte-by-byte append dominates.
    std::size_t run = plain_ascii_prefix(text, i);
    while (run < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[run]);
      if (c >= 0x80) {
        const std::size_t n = utf8::sequence_length(text, run);
        if (n == 0) break;
        run += n;
      } else if (c >= 0x20 && c != '"' && c != '\\') {
        ++run;
      } else {
        break;
      }
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    ++i;
    if (c >= 0x80) {
      // A stray byte would make the whole document unreadable (a session
      // file fails to load as a whole), so it is replaced, not copied.
      out += utf8::kReplacement;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
    }
  }
  out += '"';
}

void append_json_compact(std::string& out, const Json& value) {
  CompactStyle style;
  json_walk::walk(out, value, style);
}

std::string to_json_compact(const Json& value) {
  std::string out;
  append_json_compact(out, value);
  return out;
}

std::string to_json_pretty(const Json& value) {
  std::string out;
  PrettyStyle style;
  json_walk::walk(out, value, style);
  return out;
}

}  // namespace morva
