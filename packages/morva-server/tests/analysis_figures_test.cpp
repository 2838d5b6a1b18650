/*
 * Checks the pricing lookup and the token, tool and context figures that the analysis builds from
 * a session's running totals. Each test fills only the session fields it needs, calls one analysis
 * function, and compares the result either as whole compact JSON text or one key at a time.
 * Whole-text comparison fixes the alphabetical key order, the difference between an integer and a
 * float such as 0 and 0.0, and the exact digits of each double. Several rows push counters to the
 * 64-bit top to show that sums saturate and that cost and ratio figures stay finite reals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/model_pricing.h"
#include "analysis/session_statistics.h"
#include "analysis/token_analysis.h"
#include "morva/model/saturating.h"
#include "session/session.h"

namespace morva::server {
namespace {

// Drives the saturating sums: a total of kU64Max input tokens plus 1 output token stays at kU64Max
// instead of wrapping to 0.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A quiet NaN reading, used to show that the pressure peak passes it over while the mean becomes a
// JSON null.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows are tried in table order, so the first family whose pattern fits wins: "deepseek-o3-chat"
// lands in the o-series row rather than DeepSeek, and "gpt-4o-mini" in GPT-4o rather than GPT-4.
// Names are lower-cased before matching, so mixed case gives the same row. Names that match no
// row, including the empty string, fall to the default priced at 3.0 and 15.0 per million.
TEST(ModelPricing, RowsInOrderOverTheLowerCasedName) {
  // Prices are per token: 0.000003 here is 3.0 per million, the figure that the token analysis
  // reports as input_price_per_1m.
  const struct {
    const char* model;
    const char* family;
    double input;
    double output;
  } cases[] = {
      {"claude-3-opus", "Claude Opus", 0.000015, 0.000075},
      {"claude-sonnet-4-5", "Claude Sonnet", 0.000003, 0.000015},
      {"Claude-3-5-HAIKU", "Claude Haiku", 0.0000008, 0.000004},
      {"HAI\u212AU", "Claude Haiku", 0.0000008, 0.000004},  // KELVIN SIGN lowers to k
      {"claude-fable-1", "Claude Fable", 0.000003, 0.000015},
      {"claude-instant", "Claude (default)", 0.000003, 0.000015},
      {"gpt-4o-mini", "GPT-4o", 0.0000025, 0.00001},
      {"gpt-4-turbo", "GPT-4", 0.00003, 0.00006},
      {"gpt-3.5-turbo", "GPT-3.5", 0.0000005, 0.0000015},
      {"gpt-5", "GPT (default)", 0.0000025, 0.00001},
      {"o3-mini", "OpenAI o-series", 0.000015, 0.00006},
      {"o1-preview", "OpenAI o-series", 0.000015, 0.00006},
      {"deepseek-o3-chat", "OpenAI o-series", 0.000015, 0.00006},
      {"DeepSeek-O3", "OpenAI o-series", 0.000015, 0.00006},
      {"deepseek-chat", "DeepSeek", 0.00000027, 0.0000011},
      {"gemini-1.5-pro", "Gemini", 0.00000125, 0.000005},
      {"unknown", "unknown (using default)", 0.000003, 0.000015},
      {"llama-3-70b", "unknown (using default)", 0.000003, 0.000015},
      {"", "unknown (using default)", 0.000003, 0.000015},
  };
  // EXPECT_EQ compares the doubles exactly, so each expected price must be the same literal the
  // table holds. Streaming the model name identifies the failing row.
  for (const auto& c : cases) {
    const ModelPrice price = model_pricing(c.model);
    EXPECT_EQ(price.family, c.family) << c.model;
    EXPECT_EQ(price.input, c.input) << c.model;
    EXPECT_EQ(price.output, c.output) << c.model;
  }
}

// Starts from Session::create and overwrites only the four token totals, the event counter and the
// model, so each case differs from the others in just these fields.
Session session_with_tokens(std::uint64_t input, std::uint64_t output, std::uint64_t cache_read,
                            std::uint64_t cache_write, std::uint64_t events,
                            std::optional<std::string> model) {
  Session s = Session::create("s", "t", "solo", "solo");
  s.total_input_tokens = input;
  s.total_output_tokens = output;
  s.total_cache_read = cache_read;
  s.total_cache_write = cache_write;
  s.event_count = events;
  s.model_name = std::move(model);
  return s;
}

TEST(TokenAnalysis, WholeObjectsByteForByte) {
  const struct {
    const char* name;
    Session session;
    const char* expected;
  } cases[] = {
      {"empty, no model",
       session_with_tokens(0, 0, 0, 0, 0, std::nullopt),
       R"({"cache_hit_pct":0.0,"cache_read_tokens":0,"cache_savings_usd":0.0,)"
       R"j("cache_write_tokens":0,"data_source":"estimated (heuristic — use transcript hook for precision)",)j"
       R"("effective_cost_usd":0.0,"gross_cost_usd":0.0,"input_price_per_1m":3.0,"input_tokens":0,)"
       R"("is_estimated":true,"output_price_per_1m":15.0,"output_to_input_ratio":0.0,)"
       R"("output_tokens":0,"tokens_per_event":0.0,"total_tokens":0})"},
      {"sonnet with cache reads",
       session_with_tokens(10000, 2000, 5000, 0, 12, "claude-sonnet-4-5"),
       R"({"cache_hit_pct":50.0,"cache_read_tokens":5000,"cache_savings_usd":0.013500000000000002,)"
       R"("cache_write_tokens":0,"data_source":"transcript","effective_cost_usd":0.0465,)"
       R"("gross_cost_usd":0.060000000000000005,"input_price_per_1m":3.0,"input_tokens":10000,)"
       R"("is_estimated":false,"output_price_per_1m":15.0,"output_to_input_ratio":0.2,)"
       R"("output_tokens":2000,"tokens_per_event":1000.0,"total_tokens":12000})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_compact(token_analysis_json(c.session)), c.expected) << c.name;
  }
}

// Each case reads one key and compares it as compact text, so a float expectation must be a double
// literal to match, for example 10000.0 rather than 10000.
TEST(TokenAnalysis, EdgeFigures) {
  struct Case {
    const char* name;
    Session session;
    const char* key;
    Json expected;
  };
  // The hit percentage is cache_read / input × 100 with no cap: 10000/100 gives 10000. Savings can
  // exceed the gross cost, 0.027 against 0.0003, so the effective cost goes negative. The
  // per-million price is the per-token price × 1e6, and 0.0000008 × 1e6 comes out as
  // 0.7999999999999999. tokens_per_event divides the already saturated total as a double.
  const Case cases[] = {
      {"cache write alone is a transcript figure", session_with_tokens(1, 1, 0, 1, 1, std::nullopt),
       "data_source", "transcript"},
      {"cache write alone", session_with_tokens(1, 1, 0, 1, 1, std::nullopt), "is_estimated", false},
      {"hit percent is not capped", session_with_tokens(100, 0, 10000, 0, 1, std::nullopt),
       "cache_hit_pct", 10000.0},
      {"saving beyond the gross cost", session_with_tokens(100, 0, 10000, 0, 1, std::nullopt),
       "effective_cost_usd", 0.00030000000000000003 - 0.027000000000000003},
      {"output without input: hit", session_with_tokens(0, 5000, 0, 0, 1, std::nullopt),
       "cache_hit_pct", 0.0},
      {"output without input: ratio", session_with_tokens(0, 5000, 0, 0, 1, std::nullopt),
       "output_to_input_ratio", 0.0},
      {"haiku input per million", session_with_tokens(0, 0, 0, 0, 0, "claude-3-haiku"),
       "input_price_per_1m", 0.7999999999999999},
      {"haiku output per million", session_with_tokens(0, 0, 0, 0, 0, "claude-3-haiku"),
       "output_price_per_1m", 4.0},
      {"divides by the counter", session_with_tokens(3000, 0, 0, 0, 1001, std::nullopt),
       "tokens_per_event", 3000.0 / 1001.0},
      {"total saturates", session_with_tokens(kU64Max, 1, 0, 0, 1, std::nullopt), "total_tokens",
       kU64Max},
      {"per event from the saturated total",
       session_with_tokens(kU64Max, 1, 0, 0, 2, std::nullopt), "tokens_per_event",
       static_cast<double>(kU64Max) / 2.0},
  };
  // at() throws when the key is absent, so a missing figure fails the case rather than comparing
  // as null.
  for (const auto& c : cases) {
    const Json got = token_analysis_json(c.session);
    EXPECT_EQ(to_json_compact(got.at(c.key)), to_json_compact(c.expected)) << c.name;
  }
  // Confirms that the literal difference used in the negative-cost case equals -0.0267 exactly in
  // double arithmetic.
  EXPECT_EQ(-0.0267, 0.00030000000000000003 - 0.027000000000000003);
}

// Even when the total is kU64Max at the highest shown prices, every cost and ratio must still be a
// finite float. total_tokens alone stays an unsigned integer.
TEST(TokenAnalysis, HugeTotalsStayFiniteReals) {
  const Session s = session_with_tokens(kU64Max, 1, 0, 0, 1, "gpt-4");
  const Json got = token_analysis_json(s);
  for (const char* key : {"gross_cost_usd", "effective_cost_usd", "tokens_per_event",
                          "output_to_input_ratio", "cache_hit_pct"}) {
    ASSERT_TRUE(got.at(key).is_number_float()) << key;
    EXPECT_TRUE(std::isfinite(got.at(key).get<double>())) << key;
  }
  EXPECT_EQ(got.at("total_tokens"), Json(kU64Max));
}

// Sets the call and error tables and the pressure readings. The fixed 1200 ms duration is what
// every tool summary reports as total_duration_ms.
Session session_with_tools(ToolCounts calls, ToolCounts errors, std::vector<double> readings) {
  Session s = Session::create("s", "t", "solo", "solo");
  s.tool_counts = std::move(calls);
  s.tool_errors = std::move(errors);
  s.context_pressure_history = std::move(readings);
  s.total_duration_ms = 1200;
  return s;
}

// By-tool rows are sorted by tool name (Bash before Read) and are built only from the call table.
// Read: 3 of 4 calls is 75%, and 1 error in 3 calls is 33.33...%, while the overall error rate is
// 1/4 = 25%. total_errors sums every error entry, even those for tools without a call entry: 4 + 9
// = 13. A zero-call row reports a 0.0 error rate instead of dividing. In the last case, kU64Max +
// 1 saturates, so B's share is 1/1.8e19 × 100, about 5.42e-18.
TEST(ToolSummary, WholeObjects) {
  const struct {
    const char* name;
    Session session;
    const char* expected;
  } cases[] = {
      {"no calls",
       session_with_tools({}, {}, {}),
       R"({"by_tool":[],"error_rate_pct":0.0,"total_calls":0,"total_duration_ms":1200,)"
       R"("total_errors":0,"unique_tools":0})"},
      {"Read 3 with 1 error, Bash 1",
       session_with_tools({{"Read", 3}, {"Bash", 1}}, {{"Read", 1}}, {}),
       R"({"by_tool":[{"calls":1,"error_rate_pct":0.0,"errors":0,"pct_of_total":25.0,"tool":"Bash"},)"
       R"({"calls":3,"error_rate_pct":33.33333333333333,"errors":1,"pct_of_total":75.0,"tool":"Read"}],)"
       R"("error_rate_pct":25.0,"total_calls":4,"total_duration_ms":1200,"total_errors":1,"unique_tools":2})"},
      {"errors without calls give no row",
       session_with_tools({}, {{"Bash", 2}}, {}),
       R"({"by_tool":[],"error_rate_pct":0.0,"total_calls":0,"total_duration_ms":1200,)"
       R"("total_errors":2,"unique_tools":0})"},
      {"a zero-call entry has a row without division",
       session_with_tools({{"Read", 0}}, {{"Read", 4}, {"read", 9}}, {}),
       R"({"by_tool":[{"calls":0,"error_rate_pct":0.0,"errors":4,"pct_of_total":0.0,"tool":"Read"}],)"
       R"("error_rate_pct":0.0,"total_calls":0,"total_duration_ms":1200,"total_errors":13,"unique_tools":1})"},
      {"sums saturate",
       session_with_tools({{"A", kU64Max}, {"B", 1}}, {{"A", kU64Max}, {"B", 1}}, {}),
       R"({"by_tool":[{"calls":18446744073709551615,"error_rate_pct":100.0,"errors":18446744073709551615,"pct_of_total":100.0,"tool":"A"},)"
       R"({"calls":1,"error_rate_pct":100.0,"errors":1,"pct_of_total":5.421010862427522e-18,"tool":"B"}],)"
       R"("error_rate_pct":100.0,"total_calls":18446744073709551615,"total_duration_ms":1200,)"
       R"("total_errors":18446744073709551615,"unique_tools":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_compact(tool_summary_json(c.session)), c.expected) << c.name;
  }
}

// Readings are ratios. History values are ratio × 100 truncated to an integer: 0.29 × 100 is
// 28.999..., which gives 28. Negatives give 0, and huge values clamp at 4294967295. The mean must
// exceed 0.6 for a warning (0.6 stays healthy), while a peak of 0.85 already warns and a peak of
// 0.9 is critical. The peak never drops below 0.0, and a NaN mean prints as null.
TEST(ContextAnalysis, ReadingsToFiguresAndStatus) {
  const struct {
    const char* name;
    std::vector<double> readings;
    const char* expected;
  } cases[] = {
      {"none", {},
       R"({"avg_pressure_pct":0.0,"max_pressure_pct":0.0,"pressure_history":[],"pressure_readings":0,"status":"healthy"})"},
      {"0.29 truncates to 28", {0.29, 0.5, 0.9},
       R"({"avg_pressure_pct":56.333333333333336,"max_pressure_pct":90.0,"pressure_history":[28,50,90],"pressure_readings":3,"status":"critical"})"},
      {"mean above 0.6", {0.7, 0.7},
       R"({"avg_pressure_pct":70.0,"max_pressure_pct":70.0,"pressure_history":[70,70],"pressure_readings":2,"status":"warning"})"},
      {"mean exactly 0.6", {0.6, 0.6},
       R"({"avg_pressure_pct":60.0,"max_pressure_pct":60.0,"pressure_history":[60,60],"pressure_readings":2,"status":"healthy"})"},
      {"peak exactly 0.85", {0.85},
       R"({"avg_pressure_pct":85.0,"max_pressure_pct":85.0,"pressure_history":[85],"pressure_readings":1,"status":"warning"})"},
      {"all negative", {-0.5, -0.2},
       R"({"avg_pressure_pct":-35.0,"max_pressure_pct":0.0,"pressure_history":[0,0],"pressure_readings":2,"status":"healthy"})"},
      {"NaN is passed over by the peak and gives 0", {kNaN, 0.3},
       R"({"avg_pressure_pct":null,"max_pressure_pct":30.0,"pressure_history":[0,30],"pressure_readings":2,"status":"healthy"})"},
      {"huge readings clamp", {5e7, 1e300},
       R"({"avg_pressure_pct":5e+301,"max_pressure_pct":1e+302,"pressure_history":[4294967295,4294967295],"pressure_readings":2,"status":"critical"})"},
  };
  // The readings go through session_with_tools with empty tool tables, so only the pressure
  // history differs between cases.
  for (const auto& c : cases) {
    const Session s = session_with_tools({}, {}, c.readings);
    EXPECT_EQ(to_json_compact(context_analysis_json(s)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace morva::server
