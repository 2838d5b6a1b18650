// The one set of typed reads of client JSON: hook envelopes, payloads, batch
// elements and transcript totals all read their members through these.
//
// A member of another JSON type than the read asks for counts as absent, and a
// value that is not an object has no members, so a hostile or sloppy document
// only ever falls back to defaults. All functions are pure; the returned views
// point into the document and live as long as it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morva/model/json.h"

namespace morva::server {

// The member `key` of `value`, or nullptr when `value` is no object or lacks it.
const Json* json_member(const Json& value, std::string_view key);

// Value-level reads.
// A JSON string, the empty one included.
std::optional<std::string_view> json_text(const Json& value);
// A non-negative integer literal below 2^64: 5.0, 1e3, -1 and "5" are no counts.
std::optional<std::uint64_t> json_count(const Json& value);
// Any JSON number as a double, negative and fractional included.
std::optional<double> json_ratio(const Json& value);
// A JSON boolean.
std::optional<bool> json_flag(const Json& value);

// Member-level reads over `object` (absent when it is no object).
std::optional<std::string_view> text_of(const Json& object, std::string_view key);
std::string text_or(const Json& object, std::string_view key, std::string_view fallback);
// `first` is taken whenever present, whatever its value: a null or a number
// there hides `second`, which is consulted only when `first` is absent.
std::optional<std::string_view> first_present_text(const Json& object, std::string_view first,
                                                   std::string_view second);
// The views point into the document: a temporary one would be gone before
// they are read.
std::optional<std::string_view> text_of(Json&&, std::string_view) = delete;
std::optional<std::string_view> first_present_text(Json&&, std::string_view,
                                                   std::string_view) = delete;
std::optional<std::uint64_t> count_of(const Json& object, std::string_view key);
// The count, or 0 when absent.
std::uint64_t count_or_zero(const Json& object, std::string_view key);
std::optional<double> ratio_of(const Json& object, std::string_view key);
// The boolean, or false when absent.
bool flag_of(const Json& object, std::string_view key);

}  // namespace morva::server
