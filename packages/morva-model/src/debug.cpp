/*
 * Writes debug texts: quoted strings, reals, optionals as `Some(...)` or `None`, lists,
 * timestamps, and JSON values as `Null`, `Bool(..)`, `Number(..)`, `String(..)`, `Object {..}` and
 * `Array [..]`. JSON values are rendered by walking them with `json_walk::walk`, which calls back
 * into `DebugStyle`. `Struct` builds `Name { a: x, b: y }` incrementally: construct it, call
 * `field` for each member and write into the string it returns, then call `finish`. `format_fixed`
 * formats a real with a fixed number of decimals.
 */
#include "morva/model/debug.h"

#include <charconv>
#include <cmath>

#include "json_walk.h"
#include "morva/model/unicode.h"
#include "number_text.h"

namespace morva::debug {

namespace {

// Callbacks for `json_walk::walk`: `scalar` for leaf values, `open`/`before`/`key`/`close` around
// container members.
struct DebugStyle {
  void scalar(std::string& out, const Json& v) {
    switch (v.type()) {
      // A discarded value prints the same as null.
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "Null";
        break;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        out += "Number(";
        append_json_compact(out, v);
        out += ')';
        break;
      case Json::value_t::string:
        out += "String(";
        append_quoted(out, v.get_ref<const std::string&>());
        out += ')';
        break;
      // When reached here, arrays (and binary values) and objects are written as empty containers.
      case Json::value_t::array:
      case Json::value_t::binary:
        out += "Array []";
        break;
      case Json::value_t::object:
        out += "Object {}";
        break;
    }
  }
  void open(std::string& out, const Json& v) { out += v.is_object() ? "Object {" : "Array ["; }
  void close(std::string& out, const Json& v, std::size_t) { out += v.is_object() ? '}' : ']'; }
  // Elements are separated by ", ", with nothing before the first one.
  void before(std::string& out, bool first, std::size_t) {
    if (!first) out += ", ";
  }
  void key(std::string& out, const std::string& k) {
    append_quoted(out, k);
    out += ": ";
  }
};

}  // namespace

// Chooses exponent form when the first significant digit's exponent is 16 or more or -5 or less:
// 1e16 is written in exponent form, 0.0001 (exponent -4) in plain form, and 0.00001 in exponent
// form.
void append_real(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  number_text::Decimal d = number_text::decompose(value);
  // |x| >= 1e16 or 0 < |x| < 1e-4, in terms of the first digit's exponent.
  bool zero = d.count == 1 && d.digits[0] == '0';
  if (!zero && (d.exponent >= 16 || d.exponent <= -5)) {
    number_text::append_exponent_form(out, d, /*plus_sign=*/false);
  } else {
    number_text::append_plain_form(out, d);
  }
}

void append_text(std::string& out, std::string_view text) { append_quoted(out, text); }

void append_uint(std::string& out, std::uint64_t value) { out += std::to_string(value); }

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_uuid(std::string& out, const Uuid& value) { out += value.to_string(); }

void append_time(std::string& out, Timestamp value) {
  append_rfc3339(out, value, OffsetStyle::Zulu);
}

void append_json(std::string& out, const Json& value) {
  DebugStyle style;
  json_walk::walk(out, value, style);
}

void append_text_list(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    append_text(out, values[i]);
  }
  out += ']';
}

void append_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_text(out, *value);
  out += ')';
}

void append_optional_uint(std::string& out, const std::optional<std::uint64_t>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_uint(out, *value);
  out += ')';
}

// The name is written at once; the braces come only with the first `field`.
Struct::Struct(std::string& out, std::string_view name) : out_(out) { out_ += name; }

// The first call opens with " { ", later calls separate with ", "; the caller writes the value
// into the returned string straight away, before the next `field` call.
std::string& Struct::field(std::string_view name) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  return out_;
}

// A struct with no fields stays as the bare name, e.g. `Name`.
void Struct::finish() {
  if (any_) out_ += " }";
}

}  // namespace morva::debug

namespace morva {

// `decimals` is clamped to 0..60; the 400-byte buffer holds 309 integer digits, a sign, a point
// and 60 decimals. For example, `format_fixed(0.125, 2)` gives "0.12", because the exact tie
// rounds to even.
std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (decimals < 0) decimals = 0;
  // to_chars with a precision rounds the exact binary value, ties to even, and
  // does not depend on the floating-point rounding mode or the C locale.
  // The largest double has 309 integer digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed,
                                 decimals > 60 ? 60 : decimals);
  return std::string(buf, end);
}

}  // namespace morva
