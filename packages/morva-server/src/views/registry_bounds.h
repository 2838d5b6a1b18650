// The refusals of registrations beyond the bounds of a process-wide registry
// (texts longer than it keeps, or no room left): one wording for every
// registry, so a client reads the same message from each.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::server {

// Why the body member `key` is refused when its text is longer than
// `max_bytes`; nullopt when it fits.
std::optional<std::string> overlong_text(std::string_view key, std::string_view text, std::size_t max_bytes);

// The same for a member that is a list of texts: at most `max_count` of them,
// each at most `max_bytes` long.
std::optional<std::string> overlong_list(std::string_view key, const std::vector<std::string>& texts,
                                         std::size_t max_count, std::size_t max_bytes);

// Why a registration is refused when its registry holds `max_count` records
// of its kind (`what`, a plural: "API keys") already.
std::string full_registry(std::string_view what, std::size_t max_count);

}  // namespace morva::server
