// Request bodies of the REST handlers are read key by key, each key with its
// default, never as typed records: a member counts only when the body is a
// JSON object and the member has the expected JSON kind. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "morva/model/json.h"

namespace morva::server {

// The member's text, unchanged (the empty text too); nullopt when the body is
// not an object, the member is missing or it is not a JSON text.
inline std::optional<std::string> body_text(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace morva::server
