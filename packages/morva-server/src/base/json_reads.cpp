/*
 * Implements the typed JSON reads: json_member finds a member, the json_* functions check one
 * value's type and convert it, and the member reads chain the two, so a missing member, a
 * non-object or a wrong type gives nullopt or the caller's fallback. Text results are views into
 * the document except in text_or, owned_text_of and text_list_of, which copy.
 */
#include "base/json_reads.h"

#include "morva/model/event_list.h"

namespace morva::server {

const Json* json_member(const Json& value, std::string_view key) {
  // An array or scalar has no members, so no lookup is made.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string_view> json_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  // The view points at the Json's own stored string and holds only while that value is neither
  // changed nor destroyed.
  return std::string_view(value.get_ref<const std::string&>());
}

// The parser keeps every non-negative integer literal that fits in 64 bits as
// an unsigned number; a minus sign, a fraction, an exponent or a larger value
// lands in another kind, which is exactly what a count refuses.
std::optional<std::uint64_t> json_count(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// A signed integer >= 0 only comes from a value built in code (or the
// literal -0).
std::optional<std::uint64_t> json_integer_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A signed value built as 7 gives 7; one built as -3 fails the test and gives nullopt.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<double> json_ratio(const Json& value) {
  // Integers of either sign convert too, so 3 reads as 3.0; a count above 2^53 may lose precision.
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<bool> json_flag(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::string_view> text_of(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member ? json_text(*member) : std::nullopt;
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  return std::string(text_of(object, key).value_or(fallback));
}

std::optional<std::string> owned_text_of(const Json& object, std::string_view key) {
  auto text = text_of(object, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string_view> first_present_text(const Json& object, std::string_view first,
                                                   std::string_view second) {
  // Presence alone decides: {first: 5, second: "x"} gives nullopt, since json_text refuses the
  // number and second is never read.
  if (const Json* member = json_member(object, first)) return json_text(*member);
  return text_of(object, second);
}

std::vector<std::string> text_list_of(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member ? string_list_from_json(*member) : std::vector<std::string>{};
}

std::optional<Timestamp> time_of(const Json& object, std::string_view key) {
  auto text = text_of(object, key);
  if (!text) return std::nullopt;
  // A string that parse_rfc3339 refuses reads the same as an absent member.
  auto parsed = parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<std::uint64_t> count_of(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member ? json_count(*member) : std::nullopt;
}

std::uint64_t count_or_zero(const Json& object, std::string_view key) {
  // Zero also stands for a present member that is no count, so 0 cannot tell absent from
  // malformed.
  return count_of(object, key).value_or(0);
}

std::optional<double> ratio_of(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member ? json_ratio(*member) : std::nullopt;
}

double ratio_or_zero(const Json& object, std::string_view key) { return ratio_of(object, key).value_or(0.0); }

bool flag_of(const Json& object, std::string_view key) { return flag_or(object, key, false); }

bool flag_or(const Json& object, std::string_view key, bool fallback) {
  const Json* member = json_member(object, key);
  // A member that is present but not a boolean, such as the string "true", also gives the
  // fallback.
  return member ? json_flag(*member).value_or(fallback) : fallback;
}

}  // namespace morva::server
