// Text pieces shared by the report's list builders: the one UTF-8 cut with a
// marker, and the token estimate of a text. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morva::server {

// Each appends to `out`: `text` whole when it has at most `max_bytes` bytes;
// else its longest prefix of at most `max_bytes` bytes that ends on a
// character boundary, then "...",
void append_cut_with_ellipsis(std::string& out, std::string_view text, std::size_t max_bytes);
// ... then "... [N more chars]", N the bytes left out,
void append_cut_counting_rest(std::string& out, std::string_view text, std::size_t max_bytes);
// ... or then "... [T total chars]", T the whole text's byte length.
void append_cut_naming_total(std::string& out, std::string_view text, std::size_t max_bytes);

// A byte length divided by 4, rounded up (0, then 1 for 1 to 4 bytes, ...),
// through a double as the figures elsewhere are.
std::uint64_t quarter_rounded_up(std::uint64_t length);

}  // namespace morva::server
