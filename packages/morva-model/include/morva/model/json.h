// The JSON value of the whole system and its writers.
//
// `Json` objects keep their members in a std::map, so keys come out in
// ascending byte order whatever order they were filled in. The writers here are
// the only ones the system uses for anything it emits: nlohmann's dump() writes
// other number texts ("1e-05") and must not reach a file, answer or stream.
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morva {

using Json = nlohmann::json;

// Deeper documents are refused by the reader and never written: it keeps a
// hostile 2 MiB body of "[[[[..." from exhausting the stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Number text: shortest round-trip digits; plain decimal with at least one
// fraction digit when the first significant digit's exponent lies in -5..15,
// otherwise "1e+16" / "1.5e-6". Non-finite reals are written as null.
void append_json_number(std::string& out, double value);
std::string json_number_text(double value);

// String text: quote and backslash escaped; \b \t \n \f \r; other controls as
// \u00xx (lower-case hex); everything else, DEL and non-ASCII included, raw.
void append_json_string(std::string& out, std::string_view text);

// Compact text, no whitespace.
void append_json_compact(std::string& out, const Json& value);
std::string to_json_compact(const Json& value);

// Pretty text: two-space indent, ": " after keys, [] and {} when empty,
// no final newline.
std::string to_json_pretty(const Json& value);

// Parses a document; nullopt for invalid UTF-8 or JSON, trailing text, or
// nesting deeper than `max_depth`. Only a reader of the system's own files
// passes a larger bound: they wrap values that came through this one.
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace morva
