// The one set of typed reads of JSON documents: hook envelopes, payloads,
// batch elements, transcript totals, request bodies, stored session files and
// the stored lists the reports read all read their members through these.
//
// A member of another JSON type than the read asks for counts as absent, and a
// value that is not an object has no members, so a hostile or sloppy document
// only ever falls back to defaults. All functions are pure; the returned views
// point into the document and live as long as it.
//
// Counts have two rules, each for its own source: parsed text, whether a
// client sent it or a stored session file holds it, has a count only as a
// plain integer literal below 2^64 (json_count), so a real, a negative or a
// number past 2^64-1 is never taken for a count (a stored one reads as 0,
// however near a count it looks); a watcher output, which may be built in code
// rather than parsed, also holds counts as signed integers
// (json_integer_count).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/timestamp.h"

namespace morva::server {

// The member `key` of `value`, or nullptr when `value` is no object or lacks it.
const Json* json_member(const Json& value, std::string_view key);

// Value-level reads.
// A JSON string, the empty one included.
std::optional<std::string_view> json_text(const Json& value);
// A non-negative integer literal below 2^64: 5.0, 1e3, -1 and "5" are no counts.
std::optional<std::uint64_t> json_count(const Json& value);
// An integer >= 0 however held (a value built in code may hold it signed); reals, 2.0 included, are no counts.
std::optional<std::uint64_t> json_integer_count(const Json& value);
// Any JSON number as a double, negative and fractional included.
std::optional<double> json_ratio(const Json& value);
// A JSON boolean.
std::optional<bool> json_flag(const Json& value);

// Member-level reads over `object` (absent when it is no object).
std::optional<std::string_view> text_of(const Json& object, std::string_view key);
std::string text_or(const Json& object, std::string_view key, std::string_view fallback);
// The text as a copy of its own, for a value that outlives the document.
std::optional<std::string> owned_text_of(const Json& object, std::string_view key);
// `first` is taken whenever present, whatever its value: a null or a number
// there hides `second`, which is consulted only when `first` is absent.
std::optional<std::string_view> first_present_text(const Json& object, std::string_view first,
                                                   std::string_view second);
// The views point into the document: a temporary one would be gone before
// they are read.
std::optional<std::string_view> text_of(Json&&, std::string_view) = delete;
std::optional<std::string_view> first_present_text(Json&&, std::string_view,
                                                   std::string_view) = delete;
// The text elements of an array member, in order, other elements skipped;
// empty when the member is absent or no array.
std::vector<std::string> text_list_of(const Json& object, std::string_view key);
// A text in RFC 3339 form; none for another type or a text that does not parse.
std::optional<Timestamp> time_of(const Json& object, std::string_view key);
std::optional<std::uint64_t> count_of(const Json& object, std::string_view key);
// The count, or 0 when absent.
std::uint64_t count_or_zero(const Json& object, std::string_view key);
std::optional<double> ratio_of(const Json& object, std::string_view key);
// The number, or 0 when absent.
double ratio_or_zero(const Json& object, std::string_view key);
// The boolean, or false when absent.
bool flag_of(const Json& object, std::string_view key);
bool flag_or(const Json& object, std::string_view key, bool fallback);

}  // namespace morva::server
