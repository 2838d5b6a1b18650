#include "morva/model/folded_patterns.h"

#include <string>

#include "morva/model/unicode.h"

namespace morva::folded_patterns_detail {
namespace {

bool is_ascii(std::string_view text) {
  // No early exit: the loop vectorises, and texts are mostly ASCII throughout.
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

bool matches_at(std::string_view text, std::size_t at, std::string_view pattern) {
  if (text.size() - at < pattern.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (fold_ascii(static_cast<unsigned char>(text[at + k])) != fold_ascii(static_cast<unsigned char>(pattern[k]))) {
      return false;
    }
  }
  return true;
}

// Every pattern is ASCII, so folding ASCII letters on the fly matches exactly
// what lower-casing the whole text would, as long as the text is ASCII (or
// was lower-cased by the Unicode rules already).
std::uint64_t scan_folded(std::string_view text, const Index& index) {
  const std::uint64_t all = index.count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << index.count) - 1;
  std::uint64_t found = 0;
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    const unsigned char first = fold_ascii(static_cast<unsigned char>(text[at]));
    if ((index.first_starts[first / 64] >> (first % 64) & 1) == 0) continue;
    const std::size_t pair = std::size_t{first} << 8 | fold_ascii(static_cast<unsigned char>(text[at + 1]));
    if ((index.pair_starts[pair / 64] >> (pair % 64) & 1) == 0) continue;
    for (std::size_t k = index.first_begin[first]; k < index.first_begin[first + 1]; ++k) {
      const std::uint8_t row = index.by_first[k];
      if ((found >> row & 1) == 0 && matches_at(text, at, index.patterns[row])) found |= std::uint64_t{1} << row;
    }
    if (found == all) break;
  }
  return found;
}

}  // namespace

std::uint64_t find(std::string_view text, const Index& index) {
  if (is_ascii(text)) return scan_folded(text, index);
  // Other characters can lower-case into ASCII (U+212A KELVIN SIGN is k), so
  // such a text takes the full mapping first, into one buffer per thread that
  // is reused: the scan then allocates nothing after a thread's first.
  thread_local std::string lowered;
  to_lower_full(text, lowered);
  return scan_folded(lowered, index);
}

}  // namespace morva::folded_patterns_detail
