#include <optional>
#include <string_view>

#include "morva/model/json.h"
#include "morva/model/unicode.h"

namespace morva {

namespace {

// Bracket depth of the document, counted outside strings, stopping as soon as
// it passes the limit. Malformed text is left for the parser to refuse.
bool within_depth_limit(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
  if (!is_valid_utf8(text) || !within_depth_limit(text, max_depth)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace morva
