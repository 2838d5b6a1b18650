// nlohmann's own parser as the reference that parse_json must match on valid
// UTF-8 within the depth limit: the same documents accepted, the same values
// with the same number kinds (nlohmann's == calls 3 and 3.0 equal, so kinds
// are compared apart).
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "morva/model/json.h"

namespace morva::json_reference {

// The one difference from nlohmann is stated here: nlohmann takes a NUL byte
// as the end of the text and ignores what follows, while parse_json refuses
// it as it refuses any byte JSON does not allow there (a NUL inside a string
// is an unescaped control character, refused by both).
inline std::optional<Json> parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

inline bool same(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same(*x, *y)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  // Reals bit for bit: -0.0 and 0.0 differ.
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

// Empty when parse_json and the reference agree on `text`, else what differs.
inline std::string disagreement(std::string_view text) {
  const std::optional<Json> ours = parse_json(text);
  const std::optional<Json> theirs = parse(text);
  if (ours.has_value() != theirs.has_value()) {
    return ours ? "accepted, the reference refuses" : "refused, the reference accepts";
  }
  if (ours && !same(*ours, *theirs)) return "read " + ours->dump() + ", the reference " + theirs->dump();
  return "";
}

}  // namespace morva::json_reference
