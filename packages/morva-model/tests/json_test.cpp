/*
 * Tests the JSON layer. It covers how reals are written in JSON and in debug text, fixed
 * formatting with ties to even, string escaping, compact and pretty writers, and a writer that
 * copes with very deep values. It also tests parse_json: which documents it accepts, its nesting
 * limit, how it keeps integers and reals apart, and its agreement with the nlohmann reference in
 * json_reference.h.
 */
#include "morva/model/json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "json_reference.h"
#include "morva/model/debug.h"

namespace morva {
namespace {

// Both infinities are built from this.
constexpr double kInf = std::numeric_limits<double>::infinity();

// JSON keeps ".0" on integral reals and writes plain decimals from 1e-5 up to below 1e16, with an
// exponent and "+" beyond that. The debug form drops the "+" and uses an exponent below 1e-4, so
// 9e-5 is "0.00009" in JSON but "9e-5" in debug. Non-finite values are null in JSON and NaN, inf
// or -inf in debug.
TEST(NumberText, JsonAndDebugFormsSideBySide) {
  struct Case {
    const char* name;
    double value;
    const char* json;
    const char* debug;
  } cases[] = {
      {"zero", 0.0, "0.0", "0.0"},
      {"negative zero", -0.0, "-0.0", "-0.0"},
      {"one", 1.0, "1.0", "1.0"},
      {"0.95", 0.95, "0.95", "0.95"},
      {"1e15", 1e15, "1000000000000000.0", "1000000000000000.0"},
      {"1e16", 1e16, "1e+16", "1e16"},
      {"1e-4", 1e-4, "0.0001", "0.0001"},
      {"9e-5", 9e-5, "0.00009", "9e-5"},
      {"1e-5", 1e-5, "0.00001", "1e-5"},
      {"1.5e-6", 1.5e-6, "1.5e-6", "1.5e-6"},
      {"smallest subnormal", 5e-324, "5e-324", "5e-324"},
      {"largest", DBL_MAX, "1.7976931348623157e+308", "1.7976931348623157e308"},
      {"0.1+0.2", 0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {"NaN", std::nan(""), "null", "NaN"},
      {"inf", kInf, "null", "inf"},
      {"-inf", -kInf, "null", "-inf"},
      {"negative", -2.5, "-2.5", "-2.5"},
      {"123.456", 123.456, "123.456", "123.456"},
      {"1.2e-5", 0.000012, "0.000012", "1.2e-5"},
      {"1e-6 leaves plain form", 1e-6, "1e-6", "1e-6"},
      {"9999999999999998", 9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {"1.5e300", 1.5e300, "1.5e+300", "1.5e300"},
      {"-1e16", -1e16, "-1e+16", "-1e16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_number_text(c.value), c.json) << c.name;
    std::string debug;
    debug::append_real(debug, c.value);
    EXPECT_EQ(debug, c.debug) << c.name;
  }
}

// The written text is the shortest one that reads back to the same double, including at the edges
// DBL_MAX, DBL_MIN and the smallest subnormal.
TEST(NumberText, EveryWrittenRealReadsBackExactly) {
  for (double v : {0.1, 1.0 / 3, 2.0 / 3 * 1e-7, 6.02214076e23, 4.9e-324, 123456789.123456789,
                   DBL_MAX, DBL_MIN, 1e21, 1e-7}) {
    std::string text = json_number_text(v);
    double back = 0;
    // Parsing with from_chars checks the text without the project's own reader.
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v) << text;
  }
}

// Exact halves go to the even digit: 12.5 gives 12, 13.5 gives 14, 2.5 gives 2 and -2.5 gives -2.
// 0.375 * 100 is exactly 37.5 and gives 38. Non-finite values give NaN, inf or -inf, whatever the
// number of decimals.
TEST(NumberText, FormatFixedRoundsTiesToEven) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {0.125 * 100, 0, "12"}, {0.375 * 100, 0, "38"}, {12.5, 0, "12"},  {13.5, 0, "14"},
      {0.95 * 100, 0, "95"},  {2.5, 0, "2"},          {-2.5, 0, "-2"},   {3.0, 1, "3.0"},
      {2.675, 2, "2.67"},  // the double below 2.675
      {3.75, 4, "3.7500"},    {0.0, 2, "0.00"},       {1e20, 0, "100000000000000000000"},
      {std::nan(""), 1, "NaN"}, {kInf, 0, "inf"},     {-kInf, 2, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value << " {:." << c.decimals << "}";
  }
}

TEST(JsonStrings, EscapesOnlyWhatJsonRequires) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  } cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls lower-case hex", std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"DEL and slash raw", "\x7f/", "\"\x7f/\""},
      {"non-ASCII raw", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"U+2028 raw", "\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"stray byte replaced", "a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence replaced", "a\xE4\xB8", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate replaced", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"runs between escapes", "ab\ncd\xC3\xA9\x01" "ef\xFFgh\"", "\"ab\\ncd\xC3\xA9\\u0001ef\xEF\xBF\xBDgh\\\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.input);
    EXPECT_EQ(out, c.text) << c.name;
    // Whatever the input bytes, the output must be a document that parse_json accepts.
    EXPECT_TRUE(parse_json(out)) << c.name << ": the writer's text must always parse";
  }
}

// Long plain runs are scanned a word at a time: every special byte is found
// at every offset within and across words.
TEST(JsonStrings, SpecialBytesAtEveryOffsetOfLongRuns) {
  // Each special byte or sequence paired with the exact text it must produce.
  const struct {
    std::string raw, written;
  } specials[] = {
      {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"}, {"\"", "\\\""}, {"\\", "\\\\"},
      {"\n", "\\n"},  {"\x7f", "\x7f"},  {" ", " "},  {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},  {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& special : specials) {
    // The special sequence is moved across offsets 0 to 19, with 11 plain bytes after it, so that
    // it lands at each position of the long runs, and the text that follows is checked too.
    for (std::size_t before = 0; before < 20; ++before) {
      const std::string head(before, 'a'), tail(11, 'b');
      std::string out;
      append_json_string(out, head + special.raw + tail);
      EXPECT_EQ(out, "\"" + head + special.written + tail + "\"") << before;
    }
  }
}

// Keys are sorted, pretty output indents by two spaces, empty containers stay "[]" and "{}" on one
// line, and the full unsigned 64-bit maximum and the signed minimum are kept as integers.
TEST(JsonWriters, CompactAndPrettyForms) {
  struct Case {
    const char* name;
    Json value;
    const char* compact;
    const char* pretty;
  } cases[] = {
      {"scalar", Json(1.0), "1.0", "1.0"},
      {"integers", Json::parse("[18446744073709551615,-9223372036854775808,0]"),
       "[18446744073709551615,-9223372036854775808,0]",
       "[\n  18446744073709551615,\n  -9223372036854775808,\n  0\n]"},
      {"empty containers", Json::parse(R"({"a":[],"b":{}})"), R"({"a":[],"b":{}})",
       "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {"nested, keys sorted", Json::parse(R"({"z":{"y":[1e-5,null,true]},"a":"x"})"),
       R"({"a":"x","z":{"y":[0.00001,null,true]}})",
       "{\n  \"a\": \"x\",\n  \"z\": {\n    \"y\": [\n      0.00001,\n      null,\n      true\n    ]\n  }\n}"},
      {"top-level empty array", Json::array(), "[]", "[]"},
      {"non-finite real", Json(kInf), "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_compact(c.value), c.compact) << c.name;
    EXPECT_EQ(to_json_pretty(c.value), c.pretty) << c.name;
  }
}

TEST(JsonWriters, DeepValuesBuiltInMemoryAreWrittenWithoutRecursion) {
  // Far deeper than any parsed document may be; a recursive writer would
  // overflow the stack long before the end.
  constexpr int kDepth = 200'000;
  // Each step pushes one array into the innermost one and moves the cursor down, so the loop
  // builds nesting without recursion.
  Json root = Json::array();
  Json* cursor = &root;
  for (int i = 0; i < kDepth; ++i) {
    cursor->push_back(Json::array());
    cursor = &(*cursor)[0];
  }
  std::string compact = to_json_compact(root);
  // Every level adds one "[" and one "]": 200000 levels plus the root give 2 * 200001 characters.
  EXPECT_EQ(compact.size(), 2u * (kDepth + 1));
  EXPECT_EQ(compact.substr(0, 3), "[[[");
  std::string debug;
  debug::append_json(debug, root);
  // The debug form labels each array "Array [".
  EXPECT_EQ(debug.substr(0, 14), "Array [Array [");
  // Take the value apart iteratively too: nlohmann's destructor is not
  // guaranteed to be.
  while (!root.empty()) {
    // Moving the only child out first leaves the old root holding an empty value, so the
    // assignment frees one level at a time.
    Json inner = std::move(root[0]);
    root = std::move(inner);
  }
}

TEST(ParseJson, AcceptsDocumentsAndRefusesTheRest) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"object", R"({"a":[1,2.5,-3,"x",null,true]})", true},
      {"scalar", "7", true},
      {"surrounding white space", " \n[]\t", true},
      {"depth at the limit", nested(256), true},
      {"one level too deep", nested(257), false},
      {"very deep", nested(100'000), false},
      {"objects count toward depth", std::string(200, '[') + std::string(57, '{') + "", false},
      {"brackets inside strings do not count", "[\"" + std::string(300, '[') + "\"]", true},
      {"escaped quote keeps the string open", R"(["\"[[[["])", true},
      {"trailing text", "[] x", false},
      {"two documents", "1 2", false},
      {"empty", "", false},
      {"invalid UTF-8 in a string", "\"\xC3\x28\"", false},
      {"overlong encoding", "\"\xC0\xAF\"", false},
      {"lone surrogate escape", R"("\ud800")", false},
      {"comment", "[1] // no", false},
      {"trailing comma", "[1,]", false},
      {"NaN literal", "NaN", false},
      {"real beyond the double range", "1e400", false},
      {"tiny real underflows to zero", "[1e-400]", true},
      {"a NUL after the document", std::string("{\"a\":1}\0garbage", 15), false},
      {"a NUL after a number", std::string("1\0", 2), false},
      {"a NUL after white space", std::string("[1] \0", 5), false},
      {"a NUL inside a string", std::string("[\"a\0\"]", 6), false},
      {"the escaped NUL", R"(["\u0000"])", true},
  };
  for (const auto& c : cases) {
    // Only acceptance is checked here; values are compared in the reference test below.
    EXPECT_EQ(parse_json(c.text).has_value(), c.accepted) << c.name;
  }
}

// 3 reads as unsigned, -3 as signed, and 3.0 and 1e2 as reals. The writer then shows the kinds:
// 1e2 prints as 100.0, while the integer -0 prints as 0, with no sign and no fraction.
TEST(ParseJson, KeepsIntegerAndRealKindsApart) {
  std::optional<Json> value = parse_json("[3, 3.0, -3, 1e2, 18446744073709551615, -0]");
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  EXPECT_TRUE((*value)[1].is_number_float());
  EXPECT_TRUE((*value)[2].is_number_integer());
  EXPECT_TRUE((*value)[3].is_number_float());
  EXPECT_EQ((*value)[4].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(to_json_compact(*value), "[3,3.0,-3,100.0,18446744073709551615,0]");
}

// Each text must give no disagreement with the reference: both accept or both refuse, and accepted
// values match in structure, number kind and the sign of zero. The cases include malformed
// numbers, surrogate escapes, duplicate keys, a leading byte order mark and NUL bytes.
TEST(ParseJson, ReadsEveryDocumentAsNlohmannDoes) {
  using namespace std::string_literals;
  const std::string cases[] = {
      // Values and number kinds.
      R"({"b":1,"a":[true,false,null],"c":{"d":"e"}})", "[0,-0,1,-1,3.0,-0.0,0.5,1e2,1E-2,1e+2,2.5e-3]",
      "[9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809]",
      "[18446744073709551615,18446744073709551616,123456789012345678901234567890]",
      "[1e308,1.7976931348623157e308,1e309,-1e400,1e-400,4.9e-324,2.4e-324]", "[0.1,0.30000000000000004,1e22,1e23]",
      // Malformed numbers.
      "01", "[01]", "-", "[-]", "1.", "[1.]", ".5", "+1", "1e", "1e+", "[1.e5]", "-a", "[0x10]", "[1 2]", "1a",
      "Infinity", "[-Infinity]", "[NaN]",
      // Strings and escapes.
      R"(["a\"b\\c\/d\be\ff\ng\rh\ti"])", R"(["\u0041\u00e9\u20AC\uD83D\uDE00"])", R"(["\u0000x"])",
      R"(["\uD800"])", R"(["\uDC00"])", R"(["\uD800\u0041"])", R"(["\uD800\uDBFF"])", R"(["\uD800x"])",
      R"(["\u12"])", R"(["\u12G4"])", R"(["\x"])", R"(["\'"])", "[\"tab\there\"]", "[\"new\nline\"]",
      "[\"del\x7F\"]", "[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]", R"(["unterminated)", R"(["a\)", "\"\"",
      // Structure.
      "{}", "[]", "{ }", "[ ]", " { \"a\" : [ 1 , { } ] } ", "{\"a\":1,}", "{,}", "[,]", "[1,]", "[1,,2]",
      "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{1:2}", "{\"a\":1 \"b\":2}", "[1}", "{\"a\":1]", "[[[]]]", "[[]",
      "[]]", "{\"k\":1,\"k\":[2],\"k\":{\"x\":3}}", "{\"k\":{\"x\":3},\"k\":4}", "{\"\":0}",
      // Literals and white space.
      "true", "false", "null", "tru", "nul", "nulll", "True", "[true false]", " \t\r\n7 \t\r\n", "\f1", "[1\f]",
      // End of input, where a byte order mark may open the text (NUL bytes are
      // refused, the reference's stated difference).
      "", " ", "\0"s, "1\0"s, "[1]\0garbage"s, "[1\0]"s, "\0[1]"s, "\xEF\xBB\xBF[1]", "\xEF\xBB\xBF",
      " \xEF\xBB\xBF[1]", "[1] x", "1 2",
  };
  for (const std::string& text : cases) {
    // The text itself is printed on failure, so the failing document can be seen.
    EXPECT_EQ(json_reference::disagreement(text), "") << text;
  }
}

}  // namespace
}  // namespace morva
