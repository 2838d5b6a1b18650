/*
 * Tests HealthScore's value form, its text writer and its reader. sample() is the baseline, with
 * three optional dimensions absent, and kSampleText is its golden compact text. dimensions_with
 * and the score_with lambda build variants by replacing or erasing one member, with a discarded
 * Json as the erase marker. The reader cases cover both the object form and the positional array
 * form, and pin the exact error message for each refusal, including which fault is reported when
 * several are present.
 */
#include "morva/model/health_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "morva/model/json.h"

namespace morva {
namespace {

HealthScore sample() {
  HealthScore s;
  s.agent_id = "a1";
  s.overall = 0.875;
  // Positional, in declaration order; the nullopt values at positions 6, 10 and 12 are the
  // optional dimensions. The array form below uses the same order, while the golden text lists
  // them alphabetically as communication, diversity and memory.
  s.dimensions = HealthDimensions{1, 1, 1, 1, 1, std::nullopt, 1, 1, 1, std::nullopt, 1, std::nullopt};
  s.trend = HealthTrend::Stable;
  return s;
}

// Members are sorted, integral reals keep ".0", and absent optional dimensions are still written,
// as null.
const char* kSampleText =
    R"({"agent_id":"a1","dimensions":{"accuracy":1.0,"communication":null,"compliance":1.0,"context_quality":1.0,"cost":1.0,"diversity":null,"latency":1.0,"memory":null,"orchestration":1.0,"reliability":1.0,"security":1.0,"token_efficiency":1.0},"overall":0.875,"trend":"Stable"})";

// Valid dimensions with one member replaced (or removed when `value` is
// discarded).
Json dimensions_with(const std::string& key, Json value) {
  // Starts from the sample's own dimension object so that only the named member differs.
  Json d = sample().dimensions.to_json();
  // A discarded value is not a member anyone would write, so it serves as the marker for erasing
  // the key.
  if (value.is_discarded()) {
    d.erase(key);
  } else {
    d[key] = std::move(value);
  }
  return d;
}
// Passed as `value` to request removal rather than replacement.
const Json kRemove = Json(Json::value_t::discarded);

TEST(HealthScoreWriter, GoldenForm) {
  // The value form printed compactly must equal the golden text byte for byte.
  EXPECT_EQ(to_json_compact(sample().to_json()), kSampleText);
  // The trend on its own is a bare string holding the variant name.
  EXPECT_EQ(to_json_compact(health_trend_to_json(HealthTrend::Improving)), R"("Improving")");
  EXPECT_EQ(health_trend_name(HealthTrend::Degrading), "Degrading");
}

// Any non-finite real, whether NaN or either infinity, is written as null, while finite optionals
// keep their value.
TEST(HealthScoreWriter, NonFiniteValuesAreNull) {
  HealthScore s = sample();
  s.overall = std::nan("");
  s.dimensions.communication = std::numeric_limits<double>::infinity();
  s.dimensions.latency = -std::numeric_limits<double>::infinity();
  s.dimensions.memory = 0.5;
  Json value = s.to_json();
  EXPECT_TRUE(value["overall"].is_null());
  EXPECT_TRUE(value["dimensions"]["communication"].is_null());
  EXPECT_TRUE(value["dimensions"]["latency"].is_null());
  EXPECT_EQ(value["dimensions"]["memory"], 0.5);
  // All 12 dimension members stay present, including the ones written as null.
  EXPECT_EQ(value["dimensions"].size(), 12u);

  // Reading back fails because overall is required and null is not accepted as f64.
  Result<HealthScore> back = HealthScore::from_json(value);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "invalid type: null, expected f64");

  // A present but infinite optional dimension reads back absent.
  HealthScore optional_only = sample();
  optional_only.dimensions.communication = std::numeric_limits<double>::infinity();
  Result<HealthScore> read = HealthScore::from_json(optional_only.to_json());
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->dimensions.communication.has_value());
}

// write_json appends to the string it is given and must produce exactly the compact text of
// to_json, for both the whole score and the dimensions alone.
TEST(HealthScoreWriter, TextIsTheCompactTextOfTheValue) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    HealthScore score;
  };
  HealthScore awkward = sample();
  // Covers a quote, a backslash, a newline, a control byte, multi-byte text and a lone invalid
  // byte.
  awkward.agent_id = "q\"b\\ \n\x01 caf\xc3\xa9 \xff";
  awkward.overall = std::nan("");
  // Covers large and tiny reals, negative zero, both infinities, a subnormal, the largest double
  // and a sum with a long shortest form.
  awkward.dimensions = HealthDimensions{1e16, 1e-7, -0.0, kInf, -kInf, 0.1, 123456789.125, 0.30000000000000004,
                                        1e-5, -2.5e-300, 5e-324, 1.7976931348623157e308};
  HealthScore full = sample();
  full.dimensions.communication = 0.25;
  full.dimensions.memory = std::nan("");
  full.dimensions.diversity = 1.0;
  full.trend = HealthTrend::Degrading;
  HealthScore improving = sample();
  improving.agent_id.clear();
  improving.trend = HealthTrend::Improving;
  const Case cases[] = {
      {"sample", sample()}, {"awkward texts and reals", awkward}, {"every optional present", full},
      {"empty id, improving", improving}, {"all zero", HealthScore{}},
  };
  for (const Case& c : cases) {
    std::string text = "prefix ";
    // The "prefix " start checks that the writer appends rather than overwrites.
    c.score.write_json(text);
    EXPECT_EQ(text, "prefix " + to_json_compact(c.score.to_json())) << c.name;
    std::string dimensions;
    c.score.dimensions.write_json(dimensions);
    EXPECT_EQ(dimensions, to_json_compact(c.score.dimensions.to_json())) << c.name;
  }
  std::string golden;
  sample().write_json(golden);
  EXPECT_EQ(golden, kSampleText);
}

// Covers the forms the reader must accept and the score each one yields.
TEST(HealthScoreReader, Accepts) {
  HealthScore with_memory = sample();
  with_memory.dimensions.memory = 0.25;
  HealthScore integers = sample();
  integers.overall = -2.0;
  HealthScore improving = sample();
  improving.trend = HealthTrend::Improving;

  struct Case {
    const char* name;
    Json json;
    HealthScore expected;
  } cases[] = {
      {"written text", Json::parse(kSampleText), sample()},
      {"optional dimensions missing",
       [] {
         // Erasing the three optional dimensions must give the same score as writing them as null.
         Json v = Json::parse(kSampleText);
         v["dimensions"].erase("memory");
         v["dimensions"].erase("communication");
         v["dimensions"].erase("diversity");
         return v;
       }(),
       sample()},
      {"optional present", [] {
         Json v = Json::parse(kSampleText);
         v["dimensions"]["memory"] = 0.25;
         return v;
       }(), with_memory},
      {"integers read as reals", [] {
         Json v = Json::parse(kSampleText);
         // An integer where a real is expected reads as that real, so -2 becomes -2.0.
         v["overall"] = -2;
         v["dimensions"]["cost"] = 1;
         return v;
       }(), integers},
      {"unknown members skipped at both levels", [] {
         Json v = Json::parse(kSampleText);
         // Unknown members are ignored, whatever their type, both in the score and inside the
         // dimensions.
         v["extra"] = Json::array({nullptr});
         v["dimensions"]["zzz"] = "anything";
         return v;
       }(), sample()},
      {"trend as a single-key map", [] {
         Json v = Json::parse(kSampleText);
         // A map with one key naming the variant and a null value is read as that unit variant.
         v["trend"] = Json{{"Improving", nullptr}};
         return v;
       }(), improving},
      {"array forms",
       Json::parse(R"(["a1",0.875,[1,1,1,1,1,null,1,1,1,null,1,null],"Stable"])"), sample()},
  };
  // The last case uses the positional form: four elements for the score and twelve for the
  // dimensions, in declaration order.
  for (const auto& c : cases) {
    Result<HealthScore> s = HealthScore::from_json(c.json);
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    EXPECT_EQ(*s, c.expected) << c.name;
  }
}

// 2^53 + 1 has no exact double; conversion takes the nearest one, 2^53, which is 9007199254740992.
TEST(HealthScoreReader, LargeIntegerRoundsToTheNearestReal) {
  Json v = Json::parse(kSampleText);
  v["overall"] = 9007199254740993ull;  // 2^53 + 1
  Result<HealthScore> s = HealthScore::from_json(v);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->overall, 9007199254740992.0);
}

// Pins the exact message for each refusal. An array of 11 reports the shortage, an array of 13
// reports the extra element, and in ["a",1,[]] the fault in the inner element is reported before
// the outer array's missing fourth element, because elements are read in order.
TEST(HealthScoreReader, Refuses) {
  auto score_with = [](const std::string& key, Json value) {
    Json v = Json::parse(kSampleText);
    if (value.is_discarded()) {
      v.erase(key);
    } else {
      v[key] = std::move(value);
    }
    return v;
  };
  // Shared tail of every unknown-trend message, naming the three accepted variants in order.
  const std::string unknown_trend = "`, expected one of `Improving`, `Stable`, `Degrading`";
  struct Case {
    const char* name;
    Json json;
    std::string message;
  } cases[] = {
      {"null score", nullptr, "invalid type: null, expected struct HealthScore"},
      {"string score", "x", "invalid type: string \"x\", expected struct HealthScore"},
      {"missing agent_id", score_with("agent_id", kRemove), "missing field `agent_id`"},
      {"missing overall", score_with("overall", kRemove), "missing field `overall`"},
      {"missing dimensions", score_with("dimensions", kRemove), "missing field `dimensions`"},
      {"missing trend", score_with("trend", kRemove), "missing field `trend`"},
      {"empty object", Json::object(), "missing field `agent_id`"},
      {"agent_id not text", score_with("agent_id", 5), "invalid type: integer `5`, expected a string"},
      {"overall true", score_with("overall", true), "invalid type: boolean `true`, expected f64"},
      {"overall null", score_with("overall", nullptr), "invalid type: null, expected f64"},
      {"first bad key decides", [] {
         // Object members iterate in sorted key order, so "dimensions" is checked before "overall"
         // and its fault is the one reported.
         Json v = Json::parse(kSampleText);
         v["dimensions"] = true;
         v["overall"] = nullptr;
         return v;
       }(), "invalid type: boolean `true`, expected struct HealthDimensions"},
      {"missing latency", score_with("dimensions", dimensions_with("latency", kRemove)),
       "missing field `latency`"},
      {"missing latency and cost: declaration order",
       score_with("dimensions", [] {
         // Missing fields follow declaration order, not key order: cost sorts before latency, yet
         // latency is reported.
         Json d = dimensions_with("latency", kRemove);
         d.erase("cost");
         return d;
       }()),
       "missing field `latency`"},
      {"missing compliance and accuracy", score_with("dimensions", [] {
         // Here accuracy is reported first.
         Json d = dimensions_with("compliance", kRemove);
         d.erase("accuracy");
         return d;
       }()), "missing field `accuracy`"},
      {"required dimension null", score_with("dimensions", dimensions_with("latency", nullptr)),
       "invalid type: null, expected f64"},
      {"optional dimension of wrong kind", score_with("dimensions", dimensions_with("memory", "x")),
       "invalid type: string \"x\", expected f64"},
      {"dimensions array of 11", score_with("dimensions", Json::parse("[1,1,1,1,1,null,1,1,1,null,1]")),
       "invalid length 11, expected struct HealthDimensions with 12 elements"},
      {"dimensions array of 13", score_with("dimensions", Json::parse("[1,1,1,1,1,null,1,1,1,null,1,null,1]")),
       "invalid length 13, expected fewer elements in array"},
      {"dimensions array bad element", score_with("dimensions", Json::parse("[1,1,1,1,1,null,null,1,1,null,1,null]")),
       "invalid type: null, expected f64"},
      {"dimensions string", score_with("dimensions", "d"),
       "invalid type: string \"d\", expected struct HealthDimensions"},
      {"trend in lower case", score_with("trend", "stable"), "unknown variant `stable" + unknown_trend},
      {"trend map with value", score_with("trend", Json{{"Stable", 1}}),
       "invalid type: integer `1`, expected unit"},
      {"trend map with unknown key", score_with("trend", Json{{"Calm", 1}}), "unknown variant `Calm" + unknown_trend},
      {"trend empty map", score_with("trend", Json::object()),
       "invalid value: map, expected map with a single key"},
      {"trend map of two", score_with("trend", Json{{"Stable", nullptr}, {"Improving", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {"trend null", score_with("trend", nullptr), "invalid type: null, expected string or map"},
      {"trend number", score_with("trend", 1), "invalid type: integer `1`, expected string or map"},
      {"score array of 3", Json::parse(R"(["a",1,[1,1,1,1,1,null,1,1,1,null,1,null]])"),
       "invalid length 3, expected struct HealthScore with 4 elements"},
      {"score array of 5",
       Json::parse(R"(["a1",0.875,[1,1,1,1,1,null,1,1,1,null,1,null],"Stable",0])"),
       "invalid length 5, expected fewer elements in array"},
      {"element fault before the shortage", Json::parse(R"(["a",1,[]])"),
       "invalid length 0, expected struct HealthDimensions with 12 elements"},
      {"empty score array", Json::array(), "invalid length 0, expected struct HealthScore with 4 elements"},
  };
  for (const auto& c : cases) {
    Result<HealthScore> s = HealthScore::from_json(c.json);
    // Every case must fail with exactly the expected message.
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace morva
