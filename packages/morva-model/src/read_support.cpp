/*
 * Turns JSON values into record fields and reports failures with uniform messages. Each scalar
 * reader checks the value's kind, writes `out` only on success, and returns a Fault holding the
 * first Error. The message builders join `describe` of the offending value with the caller's
 * expected text. `object_fields` and `array_fields` run the caller's Field readers over an object
 * or an array and stop at the first fault a reader returns.
 */
#include "read_support.h"

#include <cmath>

#include "morva/model/debug.h"
#include "morva/model/unicode.h"

namespace morva::read {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // Parsed documents never hold a non-finite real; one built in memory is
      // named the way debug texts name it rather than as "null".
      std::string text;
      if (std::isfinite(d)) {
        append_json_number(text, d);
      } else {
        debug::append_real(text, d);
      }
      return "floating point `" + text + "`";
    }
    case Json::value_t::string:
      return "string " + morva::quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  // Reached only for a type value that none of the cases name.
  return "null";
}

Error invalid_type(const Json& value, std::string_view expected) {
  return Error{"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

Error invalid_value(const Json& value, std::string_view expected) {
  return Error{"invalid value: " + describe(value) + ", expected " + std::string(expected)};
}

Error invalid_length(std::size_t count, std::string_view expected) {
  return Error{"invalid length " + std::to_string(count) + ", expected " + std::string(expected)};
}

Error missing_field(std::string_view name) {
  return Error{"missing field `" + std::string(name) + "`"};
}

Fault text(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

Fault u64(const Json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    // A value built in memory may hold a non-negative count as a signed integer.
    std::int64_t v = value.get<std::int64_t>();
    // A negative integer is the right kind but the wrong value, so it gives "invalid value:
    // integer `-1`, expected u64" rather than an invalid type.
    if (v < 0) return invalid_value(value, "u64");
    out = static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  return invalid_type(value, "u64");
}

Fault f64(const Json& value, double& out) {
  // Integers of both signs are accepted and converted to double, so a u64 above 2^53 may come back
  // rounded.
  if (!value.is_number()) return invalid_type(value, "f64");
  out = value.get<double>();
  return std::nullopt;
}

Fault optional_f64(const Json& value, std::optional<double>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!value.is_number()) return invalid_type(value, "f64");
  out = value.get<double>();
  return std::nullopt;
}

Fault boolean(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

Fault text_list(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  // The items are collected in a local vector and moved into `out` only after every element reads,
  // so a failure at any element leaves `out` as it was.
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const Json& element : value) {
    std::string item;
    if (Fault fault = text(element, item)) return fault;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return std::nullopt;
}

Fault object_fields(const Json& object, std::span<const Field> fields) {
  // `met[i]` records that field i was read. Because of the `break` below, only the first of two
  // fields sharing a name is ever matched.
  std::vector<bool> met(fields.size(), false);
  for (auto it = object.cbegin(); it != object.cend(); ++it) {
    const std::string& key = it.key();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (Fault fault = fields[i].read(it.value())) return fault;
      met[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !met[i]) return missing_field(fields[i].name);
  }
  return std::nullopt;
}

Fault array_fields(const Json& array, std::size_t first, std::span<const Field> fields,
                   std::string_view fewer, std::string_view surplus) {
  // The count covers elements from `first` on. A `first` past the end gives 0 instead of wrapping
  // the unsigned subtraction.
  const std::size_t count = array.size() > first ? array.size() - first : 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The shortfall is found only after every earlier field has read, so a bad element before it
    // is reported first. With 3 elements and 4 fields, fields 0 to 2 are read and then "invalid
    // length 3, expected {fewer}" is returned.
    if (i >= count) return invalid_length(i, fewer);
    if (Fault fault = fields[i].read(array[first + i])) return fault;
  }
  // With 5 elements, `first` 2 and 2 fields, the count is 3. Both fields are read, and then
  // "invalid length 3, expected {surplus}" is returned.
  if (count > fields.size()) return invalid_length(count, surplus);
  return std::nullopt;
}

}  // namespace morva::read
