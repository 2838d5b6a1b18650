// The credential patterns of the session rules and the one-pass search for
// them in a tool output.
//
// A row matches when its pattern occurs anywhere in the output, both sides
// lower-cased by the full Unicode rules. Pure functions over constant data.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <string_view>

namespace morva::server {

struct CredentialRow {
  std::string_view pattern;  // lower case
  std::string_view label;
};

inline constexpr std::size_t kCredentialRowCount = 16;

// In the order the rows are tried: the first matching row names the finding.
extern const std::array<CredentialRow, kCredentialRowCount> kCredentialRows;

// Bit i is set when row i matches `content` (morva/model/folded_patterns.h).
std::bitset<kCredentialRowCount> matching_credential_rows(std::string_view content);

}  // namespace morva::server
