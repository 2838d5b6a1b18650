// Unicode services over UTF-8 texts (ICU underneath). Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morva {

// The quoted form of a text: "..." with \\ \" \0 \t \n \r escaped, and
// \u{hex} for characters of categories Cc Cf Cs Co Cn Zl Zp, Zs other than
// U+0020, and Grapheme_Extend characters. Used in debug texts and reader errors.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);
// Exact matches, so that an unqualified call with a std::string or a literal
// does not pick std::quoted through argument-dependent lookup.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

// Full Unicode lower-case mapping (root locale), e.g. U+212A KELVIN SIGN -> "k",
// U+0130 -> "i" U+0307. Invalid UTF-8 sequences are kept as U+FFFD.
std::string to_lower_full(std::string_view text);
// The same written over `out`, whose storage is reused.
void to_lower_full(std::string_view text, std::string& out);

bool is_white_space(char32_t code_point);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary (a cut inside a two-byte character keeps one byte less).
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);

// The first `max_chars` code points of a text.
std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars);

bool is_valid_utf8(std::string_view text);

}  // namespace morva
