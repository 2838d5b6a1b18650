// A fixed set of patterns searched for in texts without regard to case: a
// pattern matches when it occurs anywhere in the text, both sides lower-cased
// by the full Unicode rules (to_lower_full), so a Kelvin sign in "to\u212Aen="
// still matches "token=". The one scanner of the security watcher and the
// credential rules of the session rules.
//
// The set is built at compile time and checked there: patterns are ASCII
// (their full lower case is then the ASCII one) and two bytes long at least
// (so that a table of pattern starts can hold each of them). Searching is a
// pure function, safe from any thread.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace morva {

namespace folded_patterns_detail {

// One bit of the answer per pattern.
inline constexpr std::size_t kMaxPatterns = 64;

constexpr unsigned char fold_ascii(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Where patterns may start. Every scan of a text walks it once: a position is
// looked at only when its folded byte, then its two folded bytes, start some
// pattern, and then only the patterns beginning with its byte are compared.
// The first test alone is what most positions take (bench/session_rules_bench).
struct Index {
  std::array<std::string_view, kMaxPatterns> patterns{};
  std::size_t count = 0;
  std::array<std::uint64_t, 256 / 64> first_starts{};       // bit (first), folded
  std::array<std::uint64_t, (1 << 16) / 64> pair_starts{};  // bit (first << 8 | second), folded
  // The rows starting with folded byte b: by_first[first_begin[b] .. first_begin[b + 1]).
  std::array<std::uint8_t, 257> first_begin{};
  std::array<std::uint8_t, kMaxPatterns> by_first{};
};

// Bit i set when pattern i matches `text`.
std::uint64_t find(std::string_view text, const Index& index);

}  // namespace folded_patterns_detail

template <std::size_t N>
class FoldedPatterns {
  static_assert(N >= 1 && N <= folded_patterns_detail::kMaxPatterns);

 public:
  // Only at compile time: a pattern that breaks the rules above stops the build.
  consteval explicit FoldedPatterns(const std::array<std::string_view, N>& patterns) {
    using folded_patterns_detail::fold_ascii;
    index_.count = N;
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view pattern = patterns[i];
      if (pattern.size() < 2) throw std::logic_error("a pattern needs two bytes");
      for (char c : pattern) {
        if (static_cast<unsigned char>(c) >= 0x80) throw std::logic_error("a pattern must be ASCII");
      }
      index_.patterns[i] = pattern;
      const std::size_t first = fold_ascii(static_cast<unsigned char>(pattern[0]));
      index_.first_starts[first / 64] |= std::uint64_t{1} << (first % 64);
      const std::size_t pair = first << 8 | fold_ascii(static_cast<unsigned char>(pattern[1]));
      index_.pair_starts[pair / 64] |= std::uint64_t{1} << (pair % 64);
    }
    // Counting sort by folded first byte, table order kept within each byte.
    std::size_t next = 0;
    for (std::size_t byte = 0; byte < 256; ++byte) {
      index_.first_begin[byte] = static_cast<std::uint8_t>(next);
      for (std::size_t i = 0; i < N; ++i) {
        if (fold_ascii(static_cast<unsigned char>(patterns[i][0])) == byte) {
          index_.by_first[next++] = static_cast<std::uint8_t>(i);
        }
      }
    }
    index_.first_begin[256] = static_cast<std::uint8_t>(next);
  }

  // Bit i is set when pattern i occurs in `text`. One pass over the text,
  // whose ASCII letters are folded on the fly; only a text holding other
  // characters is lower-cased by the full Unicode rules first.
  std::bitset<N> find_in(std::string_view text) const {
    return std::bitset<N>(folded_patterns_detail::find(text, index_));
  }

  // Pattern i as given.
  constexpr std::string_view operator[](std::size_t i) const { return index_.patterns[i]; }
  static constexpr std::size_t size() { return N; }

 private:
  folded_patterns_detail::Index index_;
};

}  // namespace morva
