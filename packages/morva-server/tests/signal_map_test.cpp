// The detector signal of each event variant: which fields reach which key,
// the derived reals, and the events that carry no signal at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ingest/signal_map.h"
#include "morva/harness/factory.h"
#include "morva/model/agent_event.h"
#include "morva/model/rule_json.h"
#include "morva/model/json.h"

namespace morva::server {
namespace {

namespace ev = morva::events;

// 2023-11-14T22:13:20.123456789Z: the fraction below a millisecond is cut.
const Timestamp kT{1'700'000'000, 123'456'789};
// kT in milliseconds as text: 1'700'000'000 s × 1000 plus 123'456'789 ns / 1'000'000 = 123 gives
// 1700000000123. The rows splice it between raw-string pieces wherever the signal carries
// msg_timestamp_ms.
const std::string kMs = "1700000000123";

// Sets only these three fields of a ToolResult; every other field keeps its default.
ToolResult result(std::string content, bool is_error, std::uint64_t tokens) {
  ToolResult r;
  r.content = std::move(content);
  r.is_error = is_error;
  r.token_count = tokens;
  return r;
}

// Each expected text is the whole compact signal with its keys in alphabetical order, so any
// extra, missing or renamed key fails the row.
struct SignalCase {
  const char* name;
  AgentEvent event;
  std::optional<std::string> expected;  // compact text; nullopt: no signal
};

// The rows fix several mapping rules. A Completed output holding the lower-case letters "error"
// anywhere, even inside "errors", gives the gap "Errors in session", but a capital "Error" leaves
// it empty. Failed forces quality 0.0. A tool start fills command, and content from it, and
// file_path only when args is an object and the value is a string. Otherwise the key is null and
// content is empty. ContextPressure's second real never reaches the signal: context_ratio repeats
// the first.
std::vector<SignalCase> signal_cases() {
  return {
      {"started", ev::Started{"a", "fix it", kT},
       R"({"content":"fix it","original_task":"fix it","task":"fix it"})"},
      {"completed with an error inside a word", ev::Completed{"a", "no errors here", kT},
       R"({"compliance_gap":"Errors in session","current_output":"no errors here"})"},
      {"completed with a capital Error only", ev::Completed{"a", "Error only", kT},
       R"({"compliance_gap":"","current_output":"Error only"})"},
      {"failed", ev::Failed{"a", "boom", kT},
       R"({"compliance_gap":"boom","current_output":"boom","quality_score":0.0})"},
      {"forked", ev::Forked{"p", "child-1", "explore the repo", kT},
       R"({"msg_timestamp_ms":)" + kMs +
           R"(,"resource":"subagent","wait_duration_secs":0,"waiting_agent":"child-1","waiting_for":"explore the repo"})"},
      {"tool start with a command", ev::ToolCallStart{"a", "Bash", Json{{"command", "ls"}}, kT},
       R"({"command":"ls","content":"ls","file_path":null,"file_reference":null,"msg_timestamp_ms":)" +
           kMs + R"(,"resource":"tool_call","tool":"Bash","tool_name":"Bash","usage_pct":0.0})"},
      {"tool start with a path and an empty command",
       ev::ToolCallStart{"a", "Read", Json{{"file_path", "/a.txt"}, {"command", ""}}, kT},
       R"({"command":"","content":"","file_path":"/a.txt","file_reference":"/a.txt","msg_timestamp_ms":)" +
           kMs + R"(,"resource":"tool_call","tool":"Read","tool_name":"Read","usage_pct":0.0})"},
      {"tool start with a numeric path", ev::ToolCallStart{"a", "Read", Json{{"file_path", 7}}, kT},
       R"({"command":null,"content":"","file_path":null,"file_reference":null,"msg_timestamp_ms":)" +
           kMs + R"(,"resource":"tool_call","tool":"Read","tool_name":"Read","usage_pct":0.0})"},
      {"tool start with text args", ev::ToolCallStart{"a", "X", Json("ls"), kT},
       R"({"command":null,"content":"","file_path":null,"file_reference":null,"msg_timestamp_ms":)" +
           kMs + R"(,"resource":"tool_call","tool":"X","tool_name":"X","usage_pct":0.0})"},
      {"tool start with null args", ev::ToolCallStart{"a", "X", Json(), kT},
       R"({"command":null,"content":"","file_path":null,"file_reference":null,"msg_timestamp_ms":)" +
           kMs + R"(,"resource":"tool_call","tool":"X","tool_name":"X","usage_pct":0.0})"},
      {"tool end without error", ev::ToolCallEnd{"a", "Bash", result("out", false, 0), kT},
       R"({"content":"out","cost_per_turn":0.0,"msg_timestamp_ms":)" + kMs +
           R"(,"output":"out","quality_score":0.9,"tool":"Bash","tool_name":"Bash"})"},
      {"message text", ev::MessageSent{"user", {"a", "b"}, MessageContent{content::Text{"hello"}}, kT},
       R"({"agent_output":"hello","content":"hello","current_output":"hello","msg_timestamp_ms":)" +
           kMs + R"(,"original_task":"hello"})"},
      {"token usage without output", ev::TokenUsage{"a", 10, 0, 1, 2, "m", kT},
       R"({"cost_per_turn":0.00003,"model":"m","msg_timestamp_ms":)" + kMs +
           R"(,"quality_score":0.5,"task":"10 tokens used"})"},
      {"token usage wraps its sum",
       ev::TokenUsage{"a", std::numeric_limits<std::uint64_t>::max(), 2, 0, 0, "m", kT},
       std::nullopt},  // checked below: only the task text matters
      {"output delta", ev::OutputDelta{"a", "partial", kT},
       R"({"agent_output":"partial","content":"partial","current_output":"partial","msg_timestamp_ms":)" +
           kMs + R"(,"quality_score":0.7})"},
      {"context pressure", ev::ContextPressure{"a", 0.5, 0.1, kT},
       R"({"context_pressure":0.5,"context_ratio":0.5,"msg_timestamp_ms":)" + kMs +
           R"(,"resource":"context_window","usage_pct":50.0})"},
  };
}

// Rows whose expected is nullopt are skipped here. The wrapped token sum has no fixed text, so
// DerivedRealsAndTimes checks that row by its fields.
TEST(SignalMap, EachVariantGivesItsKeys) {
  // The loop binds to the elements of the returned temporary vector, which the range-for keeps
  // alive for the whole loop.
  for (SignalCase& c : signal_cases()) {
    if (!c.expected) continue;
    std::optional<Json> signal = event_detection_signal(c.event);
    ASSERT_TRUE(signal) << c.name;
    EXPECT_EQ(to_json_compact(*signal), *c.expected) << c.name;
  }
}

// These events carry no detector input. They are an empty output delta, a message whose content is
// not plain text, thinking events, cached calls, received messages and state transitions. Each
// must give nullopt rather than an empty object.
TEST(SignalMap, EventsWithoutDetectorInputGiveNoSignal) {
  const std::vector<std::pair<const char*, AgentEvent>> silent = {
      {"empty output delta", ev::OutputDelta{"a", "", kT}},
      {"tool-call message",
       ev::MessageSent{"a", {}, MessageContent{content::ToolCall{"Bash", Json::object()}}, kT}},
      {"task message", ev::MessageSent{"a", {}, MessageContent{content::Task{"t"}}, kT}},
      {"structured message", ev::MessageSent{"a", {}, MessageContent{content::Structured{Json::object()}}, kT}},
      {"output complete", ev::OutputComplete{"a", "done", kT}},
      {"thinking start", ev::ThinkingStart{"a", kT}},
      {"thinking delta", ev::ThinkingDelta{"a", "hm", kT}},
      {"thinking end", ev::ThinkingEnd{"a", kT}},
      {"cached call", ev::ToolCallCached{"a", "Read", kT}},
      {"received message", ev::MessageReceived{"b", "a", MessageContent{content::Text{"hi"}}, kT}},
      {"state transition", ev::StateTransition{"a", "x", "y", "z", kT}},
  };
  for (const auto& [name, event] : silent) EXPECT_FALSE(event_detection_signal(event)) << name;
}

TEST(SignalMap, DerivedRealsAndTimes) {
  // Compared with the clean tool end above (0 tokens, quality 0.9, cost 0.0), an error result
  // drops quality to 0.3. Its 1000 tokens give cost 0.003.
  Json failed_call = *event_detection_signal(ev::ToolCallEnd{"a", "Bash", result("x", true, 1000), kT});
  // Plain EXPECT_EQ on a double: the quality score is a fixed constant, not a computed value, so
  // an exact match is expected.
  EXPECT_EQ(failed_call["quality_score"], 0.3);
  EXPECT_DOUBLE_EQ(failed_call["cost_per_turn"].get<double>(), 0.003);

  // Here the task text uses the sum of the first two counts, 1000 + 500 = 1500. Quality is 0.8
  // here against 0.5 in the row with an output count of 0.
  Json usage = *event_detection_signal(ev::TokenUsage{"a", 1000, 500, 0, 0, "m", kT});
  EXPECT_EQ(usage["task"], "1500 tokens used");
  EXPECT_DOUBLE_EQ(usage["cost_per_turn"].get<double>(), 0.0105);
  EXPECT_EQ(usage["quality_score"], 0.8);

  Json wrapped = *event_detection_signal(
      ev::TokenUsage{"a", std::numeric_limits<std::uint64_t>::max(), 2, 0, 0, "m", kT});
  // UINT64_MAX + 2 wraps modulo 2^64 to 1, so the task text says 1 token.
  EXPECT_EQ(wrapped["task"], "1 tokens used");
  // The cost stays above 5e13, so it is computed from the separate counts, not from the wrapped
  // sum of 1.
  EXPECT_GT(wrapped["cost_per_turn"].get<double>(), 5e13);

  Json pressure = *event_detection_signal(ev::ContextPressure{"a", 0.85, 0.0, kT});
  // usage_pct is the ratio times 100: 0.85 gives 85.0. DOUBLE_EQ allows the rounding of that
  // product.
  EXPECT_DOUBLE_EQ(pressure["usage_pct"].get<double>(), 85.0);
  EXPECT_EQ(pressure["resource"], "context_window");

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Non-finite reals, NaN here and infinity below, come out as JSON null in every real field
  // rather than failing or writing a non-JSON token.
  Json unknown = *event_detection_signal(ev::ContextPressure{"a", nan, nan, kT});
  EXPECT_EQ(to_json_compact(unknown),
            R"({"context_pressure":null,"context_ratio":null,"msg_timestamp_ms":)" + kMs +
                R"(,"resource":"context_window","usage_pct":null})");
  Json infinite = *event_detection_signal(
      ev::ContextPressure{"a", std::numeric_limits<double>::infinity(), 0, kT});
  EXPECT_TRUE(infinite["usage_pct"].is_null());

  struct TimeCase {
    Timestamp at;
    std::int64_t ms;
  };
  // The conversion to milliseconds floors toward negative infinity. Half a second before the epoch
  // is −1 s + 500 ms = −500, and −1 s + 999'999'999 ns gives −1000 + 999 = −1, not 0. A fraction
  // below 1'000'000 ns is cut, and the far-future row still has to come out as an integer JSON
  // number.
  const std::vector<TimeCase> times = {
      {Timestamp::from_civil(1969, 12, 31, 23, 59, 59, 500'000'000), -500},
      {Timestamp::from_civil(1969, 12, 31, 23, 59, 59, 999'999'999), -1},
      {Timestamp{-1, 0}, -1000},
      {Timestamp{0, 999'999}, 0},
      {Timestamp{0, 1'000'000}, 1},
      {Timestamp::from_civil(262142, 12, 31, 23, 59, 59, 999'000'000), 8210266876799999},
  };
  for (const TimeCase& t : times) {
    Json signal = *event_detection_signal(ev::OutputDelta{"a", "x", t.at});
    EXPECT_TRUE(signal["msg_timestamp_ms"].is_number_integer()) << t.ms;
    EXPECT_EQ(signal["msg_timestamp_ms"].get<std::int64_t>(), t.ms);
  }
}

// Builds a registry holding only the detector named compliance_gap. It then feeds that detector
// Completed signals: "All done" has no "error", so its gap is empty and yields nothing. "2 errors
// left" sets the gap and yields one detection.
TEST(SignalMap, TheComplianceDetectorIgnoresACleanCompletion) {
  HarnessRegistry registry;
  add_detectors_by_name(registry, std::vector<std::string>{"compliance_gap"});
  ASSERT_EQ(registry.detectors().size(), 1u);
  auto detector = registry.detectors().front();
  std::vector<Json> clean{*event_detection_signal(ev::Completed{"a", "All done", kT})};
  EXPECT_TRUE(detect_json(*detector, "a", clean).empty());
  std::vector<Json> gap{*event_detection_signal(ev::Completed{"a", "2 errors left", kT})};
  EXPECT_EQ(detect_json(*detector, "a", gap).size(), 1u);
}

}  // namespace
}  // namespace morva::server
