/*
 * Words the refusal reasons for registration bodies and full registries, which the callers return
 * as error text. Every bound is inclusive, so a text exactly max_bytes long passes.
 */
#include "views/registry_bounds.h"

#include <fmt/format.h>

namespace morva::server {

std::optional<std::string> overlong_text(std::string_view key, std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::nullopt;
  return fmt::format("invalid body: field `{}` is longer than {} bytes", key, max_bytes);
}

std::optional<std::string> overlong_list(std::string_view key, const std::vector<std::string>& texts,
                                         std::size_t max_count, std::size_t max_bytes) {
  // The count is checked before any text, so a list that is too long is named by its count even
  // when its texts are also too long. Among the texts, the first one too long ends the scan.
  if (texts.size() > max_count) {
    return fmt::format("invalid body: field `{}` holds more than {} texts", key, max_count);
  }
  for (const std::string& text : texts) {
    if (text.size() > max_bytes) {
      return fmt::format("invalid body: field `{}` holds a text longer than {} bytes", key, max_bytes);
    }
  }
  return std::nullopt;
}

// The wording states the cap itself, for example "too many MCP servers: at most 256 are kept".
std::string full_registry(std::string_view what, std::size_t max_count) {
  return fmt::format("too many {}: at most {} are kept", what, max_count);
}

}  // namespace morva::server
