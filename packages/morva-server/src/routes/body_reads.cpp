/*
 * Reads optional typed members out of a request body. Each reader finds the key through member,
 * which treats a body that is not an object like a missing key. A value of another JSON type comes
 * back as nullopt, so callers fall back to their own defaults.
 */
#include "routes/body_reads.h"

#include "morva/model/event_list.h"

namespace morva::server {

namespace {

const Json* member(const Json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

}  // namespace

std::optional<std::string> body_text(const Json& body, std::string_view key) {
  const Json* value = member(body, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> body_bool(const Json& body, std::string_view key) {
  const Json* value = member(body, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::uint64_t> body_u64(const Json& body, std::string_view key) {
  const Json* value = member(body, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A negative integer has no unsigned value, so it reads as absent: -3 gives nullopt, while 7
  // held as signed gives 7.
  const auto signed_value = value->get<std::int64_t>();  // built in code, not parsed
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

std::vector<std::string> body_text_list(const Json& body, std::string_view key) {
  const Json* value = member(body, key);
  // A missing key, or a body that is not an object, gives an empty list.
  return value ? string_list_from_json(*value) : std::vector<std::string>{};
}

}  // namespace morva::server
