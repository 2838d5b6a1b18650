/*
 * Tests the Unicode helpers. quoted escapes text, to_lower_full applies the full case mapping,
 * is_white_space tests single code points, utf8_prefix_bytes and utf8_prefix_chars cut text only
 * at character boundaries, and is_valid_utf8 checks encodings. Each helper is checked against a
 * table of named inputs.
 */
#include "morva/model/unicode.h"

#include <gtest/gtest.h>

namespace morva {
namespace {

TEST(QuotedForm, EscapesNonPrintableAndGraphemeExtendCharacters) {
  struct Case {
    const char* name;
    std::string input;
    std::string quoted;
  } cases[] = {
      {"double quote", "\"", R"("\"")"},
      {"backslash", "\\", R"("\\")"},
      {"NUL", std::string(1, '\0'), R"("\0")"},
      {"tab, line feed, carriage return", "\t\n\r", R"("\t\n\r")"},
      {"backspace", "\b", R"("\u{8}")"},
      {"escape", "\x1b", R"("\u{1b}")"},
      {"DEL", "\x7f", R"("\u{7f}")"},
      {"no-break space", "\xC2\xA0", R"("\u{a0}")"},
      {"combining acute", "e\xCC\x81", R"("e\u{301}")"},
      {"zero-width joiner", "\xE2\x80\x8D", R"("\u{200d}")"},
      {"private use", "\xEE\x80\x80", R"("\u{e000}")"},
      {"line separator", "\xE2\x80\xA8", R"("\u{2028}")"},
      {"ideographic space", "\xE3\x80\x80", R"("\u{3000}")"},
      {"unassigned", "\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},
      {"soft hyphen (format)", "\xC2\xAD", R"("\u{ad}")"},
      {"e acute", "\xC3\xA9", "\"\xC3\xA9\""},
      {"CJK", "\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},
      {"emoji", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"single quote and space", "it's ok", "\"it's ok\""},
      {"empty", "", "\"\""},
      {"stray byte", "a\xFF", "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.input), c.quoted) << c.name;
}

// A mutable std::string would otherwise bind to std::quoted through
// argument-dependent lookup and yield a stream manipulator.
TEST(QuotedForm, UnqualifiedCallWithAMutableStringIsTheQuotedForm) {
  std::string text = "a\"b";
  std::string result = quoted(text);
  EXPECT_EQ(result, "\"a\\\"b\"");
}

TEST(LowerCase, UsesTheFullMapping) {
  struct Case {
    const char* name;
    std::string input;
    std::string lower;
  } cases[] = {
      {"ASCII", "Token=ABC", "token=abc"},
      {"Kelvin sign", "to\xE2\x84\xAA" "en=", "token="},
      {"dotted capital I", "\xC4\xB0", "i\xCC\x87"},
      {"Greek", "\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},
      {"already lower", "abc", "abc"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.input), c.lower) << c.name;
}

// Line and paragraph spaces, the no-break space, the em space and the ideographic space all count
// as white space. The zero-width space does not.
TEST(WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\u00a0', U'\u2003', U'\u3000', U'\u2028'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200b', U'_', U'\0'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

// The text is 30 two-byte characters, 60 bytes. A 50-byte cut falls on a boundary and keeps 50
// bytes. With a leading "a", boundaries fall at odd counts, so the cut backs off to 49 bytes. A
// limit of 10 characters gives 20 bytes, and a limit above the length returns the whole text. Two
// characters of "a", emoji, "z" keep the four-byte emoji whole.
TEST(Utf8Prefixes, CutOnCharacterBoundaries) {
  const std::string two_byte = "\xC3\xA9";  // é
  std::string text;
  for (int i = 0; i < 30; ++i) text += two_byte;  // 60 bytes, 30 characters
  EXPECT_EQ(utf8_prefix_bytes(text, 50).size(), 50u);
  EXPECT_EQ(utf8_prefix_bytes("a" + text, 50).size(), 49u);
  EXPECT_EQ(utf8_prefix_bytes("abc", 50), "abc");
  EXPECT_EQ(utf8_prefix_bytes("abc", 0), "");
  EXPECT_EQ(utf8_prefix_chars(text, 10).size(), 20u);
  EXPECT_EQ(utf8_prefix_chars(text, 100), text);
  EXPECT_EQ(utf8_prefix_chars("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix_chars("abc", 0), "");
}

// Each bad input is one truncated or malformed sequence on its own. A valid mix of one-, two- and
// four-byte characters passes, and so does the empty string.
TEST(Utf8Validity, RefusesMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid_utf8(""));
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xFF"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace morva
