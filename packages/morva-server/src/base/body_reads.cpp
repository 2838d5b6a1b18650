/*
 * Reads single request-body members through the shared JSON readers, yielding owned values or an
 * empty result that leaves the caller's default in place.
 */
#include "base/body_reads.h"

#include "base/json_reads.h"
#include "morva/model/event_list.h"

namespace morva::server {

std::optional<std::string> body_text(const Json& body, std::string_view key) {
  auto text = text_of(body, key);
  // The found text is copied into an owned string, independent of the body.
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<bool> body_bool(const Json& body, std::string_view key) {
  const Json* member = json_member(body, key);
  return member ? json_flag(*member) : std::nullopt;
}

std::optional<std::uint64_t> body_u64(const Json& body, std::string_view key) {
  return count_of(body, key);
}

std::vector<std::string> body_text_list(const Json& body, std::string_view key) {
  const Json* member = json_member(body, key);
  // An absent member gives an empty list without calling the array reader.
  return member ? string_list_from_json(*member) : std::vector<std::string>{};
}

}  // namespace morva::server
