/*
 * Tests how ToolResult is written and read. write_json appends the members in declaration order.
 * to_json builds a Json value whose compact text lists the keys alphabetically, and fmt_debug
 * writes a debug form. from_json accepts an object or a four-element array in field order and
 * refuses with one message, which describes the first fault found. Each written form must read
 * back equal.
 */
#include "morva/model/tool_result.h"

#include <gtest/gtest.h>

#include <limits>

#include "morva/model/json.h"

namespace morva {
namespace {

// The largest 64-bit count shows that counts are written and read with all 20 digits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ToolResultWriters, GoldenForms) {
  ToolResult r{"line \"1\"\n", true, 50, kMax};
  std::string text;
  r.write_json(text);
  // Both JSON forms escape the quote and the newline in the content. Only the member order
  // differs: duration_ms comes before is_error in the compact Json form.
  EXPECT_EQ(text, R"({"content":"line \"1\"\n","is_error":true,"duration_ms":50,"token_count":18446744073709551615})");
  EXPECT_EQ(to_json_compact(r.to_json()),
            R"({"content":"line \"1\"\n","duration_ms":50,"is_error":true,"token_count":18446744073709551615})");
  std::string debug;
  r.fmt_debug(debug);
  EXPECT_EQ(debug,
            R"(ToolResult { content: "line \"1\"\n", is_error: true, duration_ms: 50, token_count: 18446744073709551615 })");
}

// Unknown members are ignored, counts take the full unsigned range, and the array form is
// positional: content, is_error, duration_ms, token_count.
TEST(ToolResultReader, Accepts) {
  struct Case {
    const char* name;
    const char* json;
    ToolResult expected;
  } cases[] = {
      {"object", R"({"content":"c","is_error":false,"duration_ms":1,"token_count":2})", {"c", false, 1, 2}},
      {"extra members ignored", R"({"content":"","is_error":true,"duration_ms":0,"token_count":0,"x":null})",
       {"", true, 0, 0}},
      {"largest counts", R"({"content":"c","is_error":false,"duration_ms":18446744073709551615,"token_count":18446744073709551615})",
       {"c", false, kMax, kMax}},
      {"array", R"(["c",true,3,4])", {"c", true, 3, 4}},
  };
  for (const auto& c : cases) {
    Result<ToolResult> r = ToolResult::from_json(Json::parse(c.json));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// With several fields missing, the first in field order is reported, so "{}" names content. A
// negative integer is an "invalid value", while a real or a string where a count belongs is an
// "invalid type", and each message quotes the offending value. In the case with two bad members,
// duration_ms is reported although is_error comes first in the text; duration_ms comes first in
// alphabetical key order. An array shorter than four elements and one longer than four get
// different wording, and a bad field among the first four is reported before an excess length.
TEST(ToolResultReader, Refuses) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;
  } cases[] = {
      {"empty object", "{}", "missing field `content`"},
      {"missing is_error", R"({"content":"c","duration_ms":1,"token_count":2})", "missing field `is_error`"},
      {"missing duration", R"({"content":"c","is_error":true,"token_count":2})", "missing field `duration_ms`"},
      {"missing tokens", R"({"content":"c","is_error":true,"duration_ms":1})", "missing field `token_count`"},
      {"integer flag", R"({"content":"c","is_error":0,"duration_ms":1,"token_count":2})",
       "invalid type: integer `0`, expected a boolean"},
      {"negative duration", R"({"content":"c","is_error":true,"duration_ms":-5,"token_count":2})",
       "invalid value: integer `-5`, expected u64"},
      {"real tokens", R"({"content":"c","is_error":true,"duration_ms":1,"token_count":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {"two bad members: first key decides", R"({"content":"c","is_error":"x","duration_ms":"y","token_count":2})",
       "invalid type: string \"y\", expected u64"},
      {"bad content", R"({"content":[],"is_error":true,"duration_ms":1,"token_count":2})",
       "invalid type: sequence, expected a string"},
      {"short array", R"(["c",true,1])", "invalid length 3, expected struct ToolResult with 4 elements"},
      {"empty array", "[]", "invalid length 0, expected struct ToolResult with 4 elements"},
      {"long array", R"(["c",true,1,2,null])", "invalid length 5, expected 4 elements in sequence"},
      {"long array with a bad field", R"(["c",true,-1,2,null])", "invalid value: integer `-1`, expected u64"},
      {"string", R"("c")", "invalid type: string \"c\", expected struct ToolResult"},
      {"null", "null", "invalid type: null, expected struct ToolResult"},
  };
  for (const auto& c : cases) {
    Result<ToolResult> r = ToolResult::from_json(Json::parse(c.json));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

// The content carries a two-byte UTF-8 character, and the counts take both extremes.
TEST(ToolResultReader, BothWrittenFormsReadBack) {
  ToolResult r{"x\xC3\xA9", true, kMax, 0};
  EXPECT_EQ(*ToolResult::from_json(r.to_json()), r);
  std::string text;
  r.write_json(text);
  EXPECT_EQ(*ToolResult::from_json(Json::parse(text)), r);
}

}  // namespace
}  // namespace morva
