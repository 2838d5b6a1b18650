// Members of a JSON request body, read the one way every route reads them: a
// member counts only when the body is an object and the value has the
// expected JSON type; anything else is absent and the caller's default holds.
// A JSON text is taken unchanged, the empty text included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"

namespace morva::server {

std::optional<std::string> body_text(const Json& body, std::string_view key);
std::optional<bool> body_bool(const Json& body, std::string_view key);
// A non-negative JSON integer; a number written with a fraction or an
// exponent (8080.0, 1e3) is no integer, and neither is a negative one.
std::optional<std::uint64_t> body_u64(const Json& body, std::string_view key);
// The text elements of an array member, in order, other elements skipped;
// empty when the member is absent or no array.
std::vector<std::string> body_text_list(const Json& body, std::string_view key);

}  // namespace morva::server
