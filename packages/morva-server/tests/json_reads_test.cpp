// The typed reads judge values by how they were written, so every case starts
// from document text, not from a Json built in code.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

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
