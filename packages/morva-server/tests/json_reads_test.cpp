// The typed reads judge values by how they were written, so every case starts
// from document text, not from a Json built in code.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reads.h"

namespace morva::server {
namespace {

Json doc(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

struct Case {
  const char* document;  // read at key "k" (and "j" for first-present)
  std::optional<std::string> text;
  std::optional<std::uint64_t> count;
  std::optional<double> ratio;
  bool flag;
};

TEST(JsonReads, MemberReadsByKind) {
  const Case cases[] = {
      {R"({"k": "abc"})", "abc", std::nullopt, std::nullopt, false},
      {R"({"k": ""})", "", std::nullopt, std::nullopt, false},
      {R"({"k": "5"})", "5", std::nullopt, std::nullopt, false},
      {R"({"k": 0})", std::nullopt, 0, 0.0, false},
      {R"({"k": 5})", std::nullopt, 5, 5.0, false},
      {R"({"k": 18446744073709551615})", std::nullopt, UINT64_MAX, 18446744073709551615.0, false},
      {R"({"k": 18446744073709551616})", std::nullopt, std::nullopt, 18446744073709551616.0, false},
      {R"({"k": 5.0})", std::nullopt, std::nullopt, 5.0, false},
      {R"({"k": 1e3})", std::nullopt, std::nullopt, 1000.0, false},
      {R"({"k": -1})", std::nullopt, std::nullopt, -1.0, false},
      {R"({"k": -0.25})", std::nullopt, std::nullopt, -0.25, false},
      {R"({"k": true})", std::nullopt, std::nullopt, std::nullopt, true},
      {R"({"k": false})", std::nullopt, std::nullopt, std::nullopt, false},
      {R"({"k": null})", std::nullopt, std::nullopt, std::nullopt, false},
      {R"({"k": [1]})", std::nullopt, std::nullopt, std::nullopt, false},
      {R"({"k": {"k": 1}})", std::nullopt, std::nullopt, std::nullopt, false},
      {R"({"K": 1, "other": "x"})", std::nullopt, std::nullopt, std::nullopt, false},
      // Not an object: no members at all.
      {R"(["k", 1])", std::nullopt, std::nullopt, std::nullopt, false},
      {R"("k")", std::nullopt, std::nullopt, std::nullopt, false},
      {R"(null)", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const Json value = doc(c.document);
    auto text = text_of(value, "k");
    EXPECT_EQ(text ? std::optional<std::string>(std::string(*text)) : std::nullopt, c.text)
        << c.document;
    EXPECT_EQ(count_of(value, "k"), c.count) << c.document;
    EXPECT_EQ(count_or_zero(value, "k"), c.count.value_or(0)) << c.document;
    EXPECT_EQ(ratio_of(value, "k"), c.ratio) << c.document;
    EXPECT_EQ(flag_of(value, "k"), c.flag) << c.document;
    EXPECT_EQ(text_or(value, "k", "fallback"), c.text.value_or("fallback")) << c.document;
  }
}

// Every number read over the same literals: the count (of a request or a
// stored file) refuses all but plain integer literals below 2^64, the integer
// count also takes -0 (held signed), the ratio takes any number. A literal
// past 2^64-1 is parsed as a real.
TEST(JsonReads, NumberReadsByLiteral) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct {
    const char* literal;
    std::optional<std::uint64_t> count;
    std::optional<std::uint64_t> integer_count;
    std::optional<double> ratio;
  } const cases[] = {
      {"0", 0, 0, 0.0},
      {"5", 5, 5, 5.0},
      {"-1", std::nullopt, std::nullopt, -1.0},
      {"-0", std::nullopt, 0, 0.0},
      {"5.0", std::nullopt, std::nullopt, 5.0},
      {"1e3", std::nullopt, std::nullopt, 1000.0},
      {"2.5", std::nullopt, std::nullopt, 2.5},
      {"0.5", std::nullopt, std::nullopt, 0.5},
      {"-2.5", std::nullopt, std::nullopt, -2.5},
      {"1.8e19", std::nullopt, std::nullopt, 1.8e19},
      {"18446744073709551615", kMax, kMax, 18446744073709551615.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1e300", std::nullopt, std::nullopt, 1e300},
      {"\"5\"", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string document = std::string(R"({"k": )") + c.literal + "}";
    const Json object = doc(document);
    const Json& value = object["k"];
    EXPECT_EQ(json_count(value), c.count) << c.literal;
    EXPECT_EQ(count_of(object, "k"), c.count) << c.literal;
    EXPECT_EQ(count_or_zero(object, "k"), c.count.value_or(0)) << c.literal;
    EXPECT_EQ(json_integer_count(value), c.integer_count) << c.literal;
    EXPECT_EQ(json_ratio(value), c.ratio) << c.literal;
    EXPECT_EQ(ratio_of(object, "k"), c.ratio) << c.literal;
    EXPECT_EQ(ratio_or_zero(object, "k"), c.ratio.value_or(0.0)) << c.literal;
  }
  // A literal past the largest double never reaches a read: the document is refused.
  EXPECT_FALSE(parse_json(R"({"k": 1e400})").has_value());
  EXPECT_FALSE(parse_json(R"({"k": -1e400})").has_value());
}

// A value built in code may hold a count as a signed integer; the integer
// count reads it, the count of parsed text (which relies on the parser's
// unsigned form of every non-negative literal) does not.
TEST(JsonReads, SignedIntegersBuiltInCode) {
  EXPECT_EQ(json_integer_count(Json(std::int64_t{7})), 7u);
  EXPECT_EQ(json_integer_count(Json(std::int64_t{-7})), std::nullopt);
  EXPECT_EQ(json_count(Json(std::int64_t{7})), std::nullopt);
}

TEST(JsonReads, OwnedTextsListsTimesAndFlagFallbacks) {
  const Json value = doc(R"({"name": "a", "empty": "", "n": 1,
                            "list": ["x", 1, null, "y", ["z"]], "one": "x",
                            "at": "2024-05-01T10:00:00Z", "bad_at": "yesterday", "num_at": 5,
                            "yes": true, "no": false, "flag_text": "true"})");
  EXPECT_EQ(owned_text_of(value, "name"), "a");
  EXPECT_EQ(owned_text_of(value, "empty"), "");
  EXPECT_EQ(owned_text_of(value, "n"), std::nullopt);
  EXPECT_EQ(owned_text_of(value, "missing"), std::nullopt);

  EXPECT_EQ(text_list_of(value, "list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(text_list_of(value, "one").empty());
  EXPECT_TRUE(text_list_of(value, "missing").empty());
  EXPECT_TRUE(text_list_of(doc(R"(["list"])"), "list").empty());

  EXPECT_EQ(time_of(value, "at"), Timestamp::from_civil(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(time_of(value, "bad_at"), std::nullopt);
  EXPECT_EQ(time_of(value, "num_at"), std::nullopt);
  EXPECT_EQ(time_of(value, "missing"), std::nullopt);

  struct {
    const char* key;
    bool when_absent_true;
    bool when_absent_false;
  } const flags[] = {
      {"yes", true, true},
      {"no", false, false},
      {"flag_text", true, false},  // a text is no boolean: the fallback holds
      {"missing", true, false},
  };
  for (const auto& f : flags) {
    EXPECT_EQ(flag_or(value, f.key, true), f.when_absent_true) << f.key;
    EXPECT_EQ(flag_or(value, f.key, false), f.when_absent_false) << f.key;
    EXPECT_EQ(flag_of(value, f.key), f.when_absent_false) << f.key;
  }
}

TEST(JsonReads, FirstPresentTextHidesSecondKeyWhateverTheFirstHolds) {
  struct {
    const char* document;
    std::optional<std::string> expected;
  } const cases[] = {
      {R"({"a": "first", "b": "second"})", "first"},
      {R"({"a": "", "b": "second"})", ""},
      {R"({"a": null, "b": "second"})", std::nullopt},
      {R"({"a": 42, "b": "second"})", std::nullopt},
      {R"({"b": "second"})", "second"},
      {R"({"b": 7})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json document = doc(c.document);
    auto got = first_present_text(document, "a", "b");
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected)
        << c.document;
  }
}

TEST(JsonReads, MemberPointsIntoTheDocument) {
  const Json value = doc(R"({"payload": {"x": 1}, "n": null})");
  ASSERT_NE(json_member(value, "payload"), nullptr);
  EXPECT_EQ(json_member(value, "payload"), &value["payload"]);
  ASSERT_NE(json_member(value, "n"), nullptr);  // a present null is present
  EXPECT_TRUE(json_member(value, "n")->is_null());
  EXPECT_EQ(json_member(value, "missing"), nullptr);
  EXPECT_EQ(json_member(doc("[1, 2]"), "0"), nullptr);
}

}  // namespace
}  // namespace morva::server
