/*
 * Checks the pieces of the per-session report and then the whole report. The pieces are the tool
 * display texts, event timeline rows, hook-trace groups, paired tool and prompt instances,
 * detection and observation summaries, duration, stop and health texts, and recommendations.
 * Events are built by small helpers at fixed offsets from kDay, so times and seq numbers in the
 * expected JSON are predictable. A seq is the event's 1-based position in the kept list. The final
 * tests feed a long generated session and a saved file loaded through the store, checking that
 * every list agrees on seq and that the full report matches text for text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "analysis/detection_details.h"
#include "analysis/event_timeline.h"
#include "analysis/hook_trace.h"
#include "analysis/session_analysis.h"
#include "analysis/tool_instances.h"
#include "morva/model/saturating.h"
#include "session/files.h"
#include "session/store.h"
#include "base/run_to_completion.h"
#include "held_sessions.h"
#include "temp_home.h"
#include "kept_events_support.h"
#include "support/report_json.h"

namespace morva::server {
namespace {

// Used to show that token sums in timeline rows and prompt windows saturate at the 64-bit top.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A NaN ratio or trend, which the timeline must show as null or as 0 percent.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2026-01-01T00:00:00Z
constexpr std::int64_t kDay = 1767225600;

// Builds a time that many seconds past kDay. A nonzero nanos part is what makes a timeline time
// show milliseconds, as in ".500".
Timestamp at(std::int64_t second, std::uint32_t nanos = 0) { return Timestamp{kDay + second, nanos}; }

// Parses a literal written in the test, used both for tool arguments and for expected rows.
Json parsed(const char* text) { return *parse_json(text); }

// A message with no recipients and text content. A nonempty text gives a user_prompt timeline row
// from any sender, but only sender "user" opens a prompt window.
AgentEvent prompt(std::string from, std::string text, std::int64_t second = 0) {
  return events::MessageSent{std::move(from), {}, MessageContent{content::Text{std::move(text)}},
                             at(second)};
}
// Tool-call start with its JSON arguments. The arguments feed args_display through the tool target
// rules.
AgentEvent tool_start(std::string agent, std::string tool, Json args, std::int64_t second = 0) {
  return events::ToolCallStart{std::move(agent), std::move(tool), std::move(args), at(second)};
}
// Tool-call end whose result carries content, error flag and duration, with a token count of 0.
// The content length is what the result cuts measure.
AgentEvent tool_end(std::string agent, std::string tool, std::string content, bool error = false,
                    std::uint64_t duration = 0, std::int64_t second = 0) {
  return events::ToolCallEnd{std::move(agent), std::move(tool),
                             ToolResult{std::move(content), error, duration, 0}, at(second)};
}
// A token usage record for "root" at time 0 with no cache writes. Its input plus output is what a
// prompt window counts as following tokens.
AgentEvent usage(std::uint64_t input, std::uint64_t output, std::uint64_t cache_read = 0) {
  return events::TokenUsage{"root", input, output, cache_read, 0, "m", at(0)};
}

// ---- cuts and displays ----------------------------------------------------

// 3-byte character (U+20AC) straddling a byte limit.
std::string euro_across(std::size_t limit, std::size_t total) {
  // Places the 3-byte euro sign so that it covers bytes limit through limit + 2, then pads with
  // 'b' up to total bytes. For example, (80, 90) gives 79 'a', the euro sign and 8 'b'. A byte cut
  // at limit would split the character, so expected cuts keep only the 79 'a'. total must be at
  // least limit + 2.
  std::string text(limit - 1, 'a');
  text += "\u20AC";
  text.append(total - text.size(), 'b');
  return text;
}

// Edit and Write show an arrow and file_path. Read uses only a string file_path, and anything else
// shows "?". Bash and PowerShell keep commands up to 80 bytes and cut longer ones with "...",
// stepping back off a split character. Web tools cut the url or query at 60 in the same way.
// Unmatched names, including lower-case "edit", print "name: " plus compact JSON with sorted keys.
TEST(ToolTarget, DisplayTable) {
  const std::string cmd80(80, 'c');
  const struct {
    const char* tool;
    Json input;
    std::string expected;
  } cases[] = {
      {"Edit", parsed(R"({"file_path":"/a.js"})"), "Edit \u2192 /a.js"},
      {"Write", parsed(R"({})"), "Write \u2192 ?"},
      {"Read", parsed(R"({"file_path":"/r"})"), "Read /r"},
      {"Read", parsed(R"({"path":"/r"})"), "Read ?"},
      {"Read", parsed(R"({"file_path":5})"), "Read ?"},
      {"Read", parsed(R"("x")"), "Read ?"},
      {"Bash", Json::object({{"command", cmd80}}), "$ " + cmd80},
      {"Bash", Json::object({{"command", cmd80 + "d"}}), "$ " + cmd80 + "..."},
      {"PowerShell", Json::object({{"command", euro_across(80, 90)}}),
       "$ " + std::string(79, 'a') + "..."},
      {"Grep", parsed(R"({"pattern":"x.*"})"), "grep: x.*"},
      {"Glob", parsed(R"({"pattern":"**/*.js"})"), "glob: **/*.js"},
      {"WebFetch", parsed(R"({"url":null,"query":"q"})"), "WebFetch: ?"},
      {"WebSearch", parsed(R"({"query":"cats"})"), "WebSearch: cats"},
      {"WebFetch", Json::object({{"url", std::string(60, 'u')}}), "WebFetch: " + std::string(60, 'u')},
      {"WebFetch", Json::object({{"url", std::string(61, 'u')}}),
       "WebFetch: " + std::string(60, 'u') + "..."},
      {"WebFetch", Json::object({{"url", euro_across(60, 70)}}),
       "WebFetch: " + std::string(59, 'a') + "..."},
      {"edit", parsed(R"({"file_path":"/a"})"), R"(edit: {"file_path":"/a"})"},
      {"Task", parsed(R"({"b":1,"a":"x"})"), R"(Task: {"a":"x","b":1})"},
      {"Task", Json(nullptr), "Task: null"},
      // 60 scalar values kept of a longer text, nothing appended.
      {"Other", Json::object({{"k", std::string(70, 'x')}}),
       "Other: " + std::string(R"({"k":")") + std::string(54, 'x')},
      // Exactly 60 scalar values kept whole; 61 lose the last.
      {"Other", Json::object({{"k", std::string(52, 'x')}}),
       "Other: " + std::string(R"({"k":")") + std::string(52, 'x') + "\"}"},
      {"Other", Json::object({{"k", std::string(53, 'x')}}),
       "Other: " + std::string(R"({"k":")") + std::string(53, 'x') + "\""},
      {"Other", Json::object({{"k", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                    "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}),
       "Other: {\"k\":\"" + [] { std::string s; for (int i = 0; i < 54; ++i) s += "\u00e9"; return s; }()},
  };
  // The failure message shows both the tool and the compact input to identify the row.
  for (const auto& c : cases) {
    EXPECT_EQ(testing::tool_target(c.tool, c.input), c.expected) << c.tool << " " << to_json_compact(c.input);
  }
}

// Only the first line counts, ending at '\r' or '\n'. Read, Glob and Grep print "Tool: line", cut
// at 80 bytes with "...". Bash shows "$ line", or "Bash executed" when the first line is empty.
// Edit content under 100 bytes is shown bare, and 100 or more gives "Edit completed". Task shows
// text under 80 bytes and otherwise "Task completed", which is also used when the first line is
// empty. Unmatched names print "name: line".
TEST(ToolResultSummary, DisplayTable) {
  const struct {
    const char* tool;
    std::string content;
    std::string expected;
  } cases[] = {
      {"Read", "", "Read: "},
      {"Read", "line1\nline2", "Read: line1"},
      {"Glob", "a\r\nb", "Glob: a"},
      {"Grep", std::string(120, 'g'), "Grep: " + std::string(80, 'g') + "..."},
      {"Grep", euro_across(80, 120), "Grep: " + std::string(79, 'a') + "..."},
      {"Bash", "", "Bash executed"},
      {"Bash", "\r\nrest", "Bash executed"},
      {"Bash", "ok\nmore", "$ ok"},
      {"PowerShell", std::string(81, 'p'), "$ " + std::string(80, 'p') + "..."},
      {"Edit", std::string(99, 'e'), std::string(99, 'e')},
      {"Edit", std::string(100, 'e'), "Edit completed"},
      {"Write", "", "Write completed"},
      {"WebFetch", "page", "WebFetch completed"},
      {"Task", std::string(79, 't'), "Task: " + std::string(79, 't')},
      {"Task", std::string(80, 't'), "Task completed"},
      {"Task", "\nsecond", "Task completed"},
      {"read", "x", "read: x"},
  };
  for (const auto& c : cases) {
    // Prints the content size rather than the content, which can run to 120 bytes.
    EXPECT_EQ(testing::tool_result_summary(c.tool, c.content), c.expected) << c.tool << " " << c.content.size();
  }
}

// ---- the timeline ---------------------------------------------------------

std::vector<Json> timeline(const std::vector<AgentEvent>& events) {
  // The builder gets the 0-based index and returns no row for events it skips. A row's seq is
  // index + 1, so seqs can have gaps.
  std::vector<Json> rows;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (auto row = testing::build_event_timeline(i, events[i])) rows.push_back(*row);
  }
  return rows;
}

// 18 events give 14 rows. The task message, the empty user prompt, the "[1/3]" delta and the empty
// delta are skipped. A thinking start becomes an "other" row that carries the raw event and an
// empty time. Pressure rows turn a NaN ratio or trend into null and clamp the percent to 0 and
// 4294967295. The token total kU64Max + 1 saturates. estimated_tokens is the length / 4 rounded
// up: "hello" has 5 characters, giving 2.
TEST(EventTimeline, RowsOfEveryKind) {
  const std::vector<AgentEvent> events = {
      events::Started{"root", "fix", at(1, 500000000)},
      events::MessageSent{"user", {}, MessageContent{content::Task{"t"}}, at(2)},
      tool_start("root", "Read", parsed(R"({"file_path":"/a"})"), 3),
      tool_end("root", "Read", "done", true, 12, 4),
      prompt("bot", "hello", 5),
      prompt("user", "", 6),
      events::OutputDelta{"root", "[1/3]", at(7)},
      events::OutputDelta{"root", "", at(8)},
      events::OutputDelta{"root", "abcd", at(9)},
      events::ThinkingStart{"root", at(10)},
      events::ContextPressure{"root", 0.857, kNaN, at(11)},
      events::ContextPressure{"root", -0.2, 0.05, at(12)},
      events::ContextPressure{"root", kNaN, 1.0, at(13)},
      events::ContextPressure{"root", 5e7, 1.0, at(14)},
      events::TokenUsage{"root", kU64Max, 1, 4000, 2, "claude", at(15)},
      events::Forked{"root", "sub-1", "explore", at(16)},
      events::Completed{"root", "ok", at(17)},
      events::Failed{"root", "boom", at(18)},
  };
  // Compared as parsed JSON, so the key order in these literals need not match the output's.
  const std::vector<std::string> expected = {
      R"({"agent_id":"root","icon":"\u25B6","seq":1,"task":"fix","time":"2026-01-01T00:00:01.500+00:00","type":"session_start"})",
      R"({"agent_id":"root","args":{"file_path":"/a"},"args_display":"Read /a","icon":"\u2192","seq":3,"time":"2026-01-01T00:00:03+00:00","tool":"Read","type":"tool_start"})",
      R"({"agent_id":"root","duration_ms":12,"icon":"\u2717","is_error":true,"result":"done","result_full_len":4,"seq":4,"status":"FAILED","time":"2026-01-01T00:00:04+00:00","token_count":0,"tool":"Read","type":"tool_end"})",
      R"({"estimated_tokens":2,"from":"bot","icon":"\ud83d\udcac","seq":5,"text":"hello","text_len":5,"time":"2026-01-01T00:00:05+00:00","to":[],"type":"user_prompt"})",
      R"({"agent_id":"root","icon":"\u2192","seq":9,"text":"abcd","text_len":4,"time":"2026-01-01T00:00:09+00:00","type":"output"})",
      R"({"icon":"\u25CF","raw":{"agent_id":"root","timestamp":"2026-01-01T00:00:10Z","type":"thinking_start"},"seq":10,"time":"","type":"other"})",
      R"({"agent_id":"root","current_ratio":0.857,"icon":"\ud83d\udcd0","pressure_pct":85,"seq":11,"time":"2026-01-01T00:00:11+00:00","trend":null,"type":"context_pressure"})",
      R"({"agent_id":"root","current_ratio":-0.2,"icon":"\ud83d\udcd0","pressure_pct":0,"seq":12,"time":"2026-01-01T00:00:12+00:00","trend":0.05,"type":"context_pressure"})",
      R"({"agent_id":"root","current_ratio":null,"icon":"\ud83d\udcd0","pressure_pct":0,"seq":13,"time":"2026-01-01T00:00:13+00:00","trend":1.0,"type":"context_pressure"})",
      R"({"agent_id":"root","current_ratio":50000000.0,"icon":"\ud83d\udcd0","pressure_pct":4294967295,"seq":14,"time":"2026-01-01T00:00:14+00:00","trend":1.0,"type":"context_pressure"})",
      R"({"agent_id":"root","cache_read":4000,"cache_write":2,"icon":"\ud83d\udcca","input_tokens":18446744073709551615,"model":"claude","output_tokens":1,"seq":15,"time":"2026-01-01T00:00:15+00:00","total":18446744073709551615,"type":"token_usage"})",
      R"({"child":"sub-1","icon":"\u2442","parent":"root","seq":16,"task":"explore","time":"2026-01-01T00:00:16+00:00","type":"subagent_fork"})",
      R"({"agent_id":"root","icon":"\u2713","seq":17,"summary":"ok","time":"2026-01-01T00:00:17+00:00","type":"session_end"})",
      R"({"agent_id":"root","error":"boom","icon":"\u2717","seq":18,"time":"2026-01-01T00:00:18+00:00","type":"session_failed"})",
  };
  const std::vector<Json> rows = timeline(events);
  // Stops on a count mismatch before indexing, since the row loop below assumes both lists line
  // up.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], parsed(expected[i].c_str())) << i << ": " << to_json_compact(rows[i]);
  }
}

// Results up to 500 bytes stay whole. Longer ones are cut at 500 bytes, stepping back off a split
// character, and the note counts the bytes dropped. For example, 501 'x' drops 1. euro_across(500,
// 510) keeps 499 bytes and drops 11. 498 'a', the euro sign and "bb" make 503 bytes, keep 498 and
// drop 5. result_full_len is always the byte size.
TEST(EventTimeline, ToolResultCutsCountTheBytesLeftOut) {
  const struct {
    std::string content;
    std::string expected;
  } cases[] = {
      {std::string(500, 'x'), std::string(500, 'x')},
      {std::string(501, 'x'), std::string(500, 'x') + "... [1 more chars]"},
      {euro_across(500, 510), std::string(499, 'a') + "... [11 more chars]"},
      {std::string(498, 'a') + "\u20AC" + "bb", std::string(498, 'a') + "... [5 more chars]"},
  };
  for (const auto& c : cases) {
    auto row = testing::build_event_timeline(0, tool_end("a", "Bash", c.content));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->at("result"), c.expected) << c.content.size();
    EXPECT_EQ(row->at("result_full_len"), c.content.size());
    EXPECT_EQ(row->at("icon"), "\u2190");
    EXPECT_EQ(row->at("status"), "ok");
  }
}

// ---- the hook trace -------------------------------------------------------

TEST(HookTrace, DerivedNamesInTableOrderThenTheRest) {
  // Only two stored names for five events, so every event's hook name is derived from its kind
  // instead. Groups appear in the fixed table order: SessionStart, PreToolUse, PostToolUse,
  // PostToolUseFailure. The failed tool end goes to PostToolUseFailure, with its preview cut at
  // 200 bytes plus "...". Kinds outside the table land in "Other", with a debug-text detail and no
  // time.
  const KeptEvents events = {
      events::Started{"root", "t", at(0)},
      tool_start("root", "Bash", parsed(R"({"command":"ls"})"), 1),
      tool_end("root", "Bash", "ok", false, 3, 2),
      tool_end("root", "Bash", std::string(201, 'r'), true, 4, 3),
      events::ThinkingStart{"root", at(4)},
  };
  const Json trace = testing::build_hook_trace(testing::with_hook_names(events, {"only", "two"}));  // too few names: derived
  EXPECT_EQ(to_json_compact(trace),
            R"([{"count":1,"description":"Session begins )" "\u2014" R"( first contact from agent",)"
            R"("events":[{"detail":"t","seq":1,"time":"2026-01-01T00:00:00+00:00"}],"hook":"SessionStart"},)"
            R"j({"count":1,"description":"Tool is about to be called (before execution)",)j"
            R"("events":[{"args_display":"$ ls","seq":2,"time":"2026-01-01T00:00:01+00:00","tool":"Bash"}],"hook":"PreToolUse"},)"
            R"j({"count":1,"description":"Tool finished executing (result available)",)j"
            R"("events":[{"duration_ms":3,"is_error":false,"result_preview":"ok","seq":3,"time":"2026-01-01T00:00:02+00:00","token_count":0,"tool":"Bash"}],"hook":"PostToolUse"},)"
            R"({"count":1,"description":"Tool execution failed",)"
            R"("events":[{"duration_ms":4,"is_error":true,"result_preview":")" + std::string(200, 'r') +
                R"(...","seq":4,"time":"2026-01-01T00:00:03+00:00","token_count":0,"tool":"Bash"}],"hook":"PostToolUseFailure"},)"
            R"({"count":1,"description":"Hook event","events":[{"detail":"ThinkingStart { agent_id: \"root\", timestamp: 2026-01-01T00:00:04Z }","seq":5}],"hook":"Other"}])");
}

// Five stored names cover four events, so names are taken by position and the extra one is
// ignored. PostCompact is a table name, so it comes first with its own description. Unknown names
// follow, sorted, with "Hook event". A 1.5 ratio shows as 150 percent. A 200-byte prompt is kept
// whole, while the euro straddling byte 200 leaves 199 'a' plus "...". An empty input gives an
// empty array.
TEST(HookTrace, StoredNamesWhenThereAreEnough) {
  const KeptEvents events = {
      events::TokenUsage{"root", 1, 2, 3, 4, "m", at(0)},
      events::ContextPressure{"root", 1.5, 0.0, at(1)},
      prompt("user", std::string(200, 'p'), 2),
      prompt("user", euro_across(200, 205), 3),
  };
  const Json trace = testing::build_hook_trace(testing::with_hook_names(events, {"zeta", "PostCompact", "PostCompact", "alpha", "unused"}));
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0].at("hook"), "PostCompact");
  EXPECT_EQ(trace[0].at("description"), "Other event");
  EXPECT_EQ(trace[0].at("count"), 2);
  EXPECT_EQ(to_json_compact(trace[0].at("events")),
            R"([{"pressure_pct":150,"seq":2,"time":"2026-01-01T00:00:01+00:00"},)"
            R"({"from":"user","seq":3,"text":")" + std::string(200, 'p') + R"(","time":"2026-01-01T00:00:02+00:00"}])");
  // Unknown names follow the known ones (sorted by name).
  EXPECT_EQ(trace[1].at("hook"), "alpha");
  EXPECT_EQ(trace[1].at("description"), "Hook event");
  EXPECT_EQ(trace[1].at("events")[0].at("text"), std::string(199, 'a') + "...");
  EXPECT_EQ(trace[2].at("hook"), "zeta");
  EXPECT_EQ(to_json_compact(trace[2].at("events")[0]),
            R"({"input":1,"model":"m","output":2,"seq":1,"time":"2026-01-01T00:00:00+00:00"})");
  EXPECT_EQ(testing::build_hook_trace({}), Json::array());
}

// ---- tool and prompt instances --------------------------------------------

TEST(ToolInstances, PairedPerAgent) {
  // Rows are made only at tool ends and take the end's seq. The results fit one held start per
  // agent: a later start replaces it, and the next end of that agent takes it. The start's
  // arguments are shown only when its tool matches the end's; otherwise the row falls back to the
  // result summary. That is why /first is never shown, and why both the Glob and Grep ends show
  // their results.
  const KeptEvents events = {
      tool_start("a", "Bash", parsed(R"({"command":"one"})")),
      tool_start("b", "Bash", parsed(R"({"command":"two"})")),
      tool_end("b", "Bash", "x"),
      tool_end("a", "Bash", "y"),
      tool_start("a", "Read", parsed(R"({"file_path":"/first"})")),
      tool_start("a", "Read", parsed(R"({"file_path":"/second"})")),
      tool_end("a", "Read", "r1"),
      tool_end("a", "Read", "r2\nmore"),
      tool_start("a", "Grep", parsed(R"({"pattern":"p"})")),
      tool_end("a", "Glob", "g1"),
      tool_end("a", "Grep", "late"),
  };
  std::vector<std::string> displays;
  std::vector<std::uint64_t> seqs;
  for (const Json& row : testing::build_tool_instances(events)) {
    displays.push_back(row.at("args_display").get<std::string>());
    seqs.push_back(row.at("seq").get<std::uint64_t>());
  }
  EXPECT_EQ(displays, (std::vector<std::string>{"$ two", "$ one", "Read /second", "Read: r2",
                                                "Glob: g1", "Grep: late"}));
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{3, 4, 7, 8, 10, 11}));
}

// Past 300 bytes the result is cut, stepping back off a split character, and the note gives the
// whole byte length: 301, or 302 for the euro case. An end with no matching start uses the result
// summary as args_display, which for a short Edit is the bare content.
TEST(ToolInstances, ResultCutNamesTheWholeLength) {
  const struct {
    std::string content;
    std::string expected;
  } cases[] = {
      {std::string(300, 'x'), std::string(300, 'x')},
      {std::string(301, 'x'), std::string(300, 'x') + "... [301 total chars]"},
      {euro_across(300, 302), std::string(299, 'a') + "... [302 total chars]"},
  };
  for (const auto& c : cases) {
    const Json rows = testing::build_tool_instances({tool_end("a", "Bash", c.content, false, 9, 1)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("result"), c.expected);
    EXPECT_EQ(rows[0].at("result_full_len"), c.content.size());
  }
  EXPECT_EQ(to_json_compact(testing::build_tool_instances({tool_end("a", "Edit", "patched", true, 9, 1)})),
            R"([{"args_display":"patched","duration_ms":9,"is_error":true,"result":"patched",)"
            R"("result_full_len":7,"seq":1,"time":"2026-01-01T00:00:01+00:00","token_count":0,"tool":"Edit"}])");
}

// A user prompt with text opens a window. The next user message closes it, even an empty one,
// while Completed, Failed and other senders do not. following_tokens sums input + output only: 100
// + 20 = 120, leaving out the 500 cache reads. The latency is the first tool end's duration, 40,
// or null without tools. The Bash end after the empty prompt falls in no window. kU64Max + 1
// saturates.
TEST(PromptInstances, WindowsAndTheirFigures) {
  const KeptEvents events = {
      prompt("user", "first", 1),
      tool_end("root", "Bash", "", false, 40),
      usage(100, 20, 500),
      events::Failed{"root", "not the end", at(2)},
      tool_end("root", "Read", "", true, 7),
      events::Completed{"root", "done", at(3)},
      prompt("user", "second", 4),
      prompt("user", "", 5),  // no prompt, but ends the window
      tool_end("root", "Bash", "", false, 99),
      prompt("other", "not a prompt", 6),
      prompt("user", "third", 7),
      usage(kU64Max, 1),
  };
  const Json rows = testing::build_prompt_instances(events);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(to_json_compact(rows[0]),
            R"({"estimated_input_tokens":2,"first_response_latency_ms":40,"following_tokens":120,)"
            R"("following_tool_calls":2,"index":1,"seq":1,"text":"first","text_len":5,)"
            R"("time":"2026-01-01T00:00:01+00:00","tools_after":[{"duration_ms":40,"is_error":false,"tool":"Bash"},)"
            R"({"duration_ms":7,"is_error":true,"tool":"Read"}]})");
  EXPECT_EQ(to_json_compact(rows[1]),
            R"({"estimated_input_tokens":2,"first_response_latency_ms":null,"following_tokens":0,)"
            R"("following_tool_calls":0,"index":2,"seq":7,"text":"second","text_len":6,)"
            R"("time":"2026-01-01T00:00:04+00:00","tools_after":[]})");
  EXPECT_EQ(rows[2].at("seq"), 11);
  EXPECT_EQ(rows[2].at("index"), 3);
  EXPECT_EQ(to_json_compact(rows[2].at("following_tokens")), "18446744073709551615");
}

// Row texts come from the events themselves, never from prompt_history, which is reported
// separately at its own length. With 51 prompts and a 50-entry history, all 51 rows remain and the
// last has index 51.
TEST(PromptInstances, EachRowShowsItsOwnText) {
  // Three prompts, and a history that knows only two other texts: every row
  // keeps its own event's text whatever the history holds.
  Session s = Session::create("p", "t", "solo", "solo");
  s.events = {prompt("user", "alpha"), prompt("user", "beta"), prompt("user", "gamma")};
  s.prompt_history = {"older one", "older two"};
  const Json report = testing::build_session_analysis(s);
  std::vector<std::string> texts;
  for (const Json& row : report.at("prompt_instances")) texts.push_back(row.at("text"));
  EXPECT_EQ(texts, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(report.at("prompt_history").size(), 2u);

  // The 51st prompt: the history keeps the last 50, the rows all 51.
  Session many = Session::create("m", "t", "solo", "solo");
  for (int i = 1; i <= 51; ++i) {
    many.events.push_back(prompt("user", "prompt " + std::to_string(i)));
    if (i > 1) many.prompt_history.push_back("prompt " + std::to_string(i));
  }
  const Json rows = testing::build_prompt_instances(many.events);
  ASSERT_EQ(rows.size(), 51u);
  EXPECT_EQ(rows[0].at("text"), "prompt 1");
  EXPECT_EQ(rows[50].at("text"), "prompt 51");
  EXPECT_EQ(rows[50].at("index"), 51);
}

// index is the 0-based position + 1, and estimated_tokens is length / 4 rounded up: 9 gives 3, 4
// gives 1, 5 gives 2, 0 gives 0.
TEST(PromptHistory, ChunkRows) {
  EXPECT_EQ(to_json_compact(prompt_chunk_json("123456789", 0)),
            R"({"estimated_tokens":3,"index":1,"length":9,"text":"123456789"})");
  EXPECT_EQ(to_json_compact(prompt_chunk_json("", 4)),
            R"({"estimated_tokens":0,"index":5,"length":0,"text":""})");
  EXPECT_EQ(prompt_chunk_json("1234", 0).at("estimated_tokens"), 1);
  EXPECT_EQ(prompt_chunk_json("12345", 0).at("estimated_tokens"), 2);
}

// ---- detections and observations ------------------------------------------

TEST(DetectionSummary, GroupsBySeverityWordAndNumericConfidence) {
  // Groups form only for string categories, sorted by name, but total_detections counts all 8
  // findings. A group's severity is the highest of Info, Warning, Error and Critical, defaulting
  // to Info. As the secret group shows, "very Critical" ranks as Critical. avg_confidence averages
  // numeric confidences only: loop (0.5 + 1) / 2 = 0.75, secret 0.9 from its single number, and
  // cost 0.0 when none is numeric.
  const KeptFindings detections = {
      parsed(R"({"category":"loop","severity":"Warning","confidence":0.5})"),
      parsed(R"({"category":"cost","confidence":"high"})"),
      parsed(R"({"category":"loop","severity":"Error","confidence":1})"),
      parsed(R"({"severity":"Critical"})"),
      parsed(R"({"category":5})"),
      parsed(R"({"category":"secret","severity":"Info"})"),
      parsed(R"({"category":"secret","severity":"very Critical"})"),
      parsed(R"({"category":"secret","severity":"Info","confidence":0.9})"),
  };
  const Json report = build_detection_summary(detections, {parsed(R"({"a":1})")}, {});
  EXPECT_EQ(to_json_compact(report),
            R"({"by_category":[)"
            R"({"avg_confidence":0.0,"category":"cost","count":1,"instances":[{"category":"cost","confidence":"high"}],"severity":"Info"},)"
            R"({"avg_confidence":0.75,"category":"loop","count":2,"instances":[{"category":"loop","confidence":0.5,"severity":"Warning"},)"
            R"({"category":"loop","confidence":1,"severity":"Error"}],"severity":"Error"},)"
            R"({"avg_confidence":0.9,"category":"secret","count":3,"instances":[{"category":"secret","severity":"Info"},)"
            R"({"category":"secret","severity":"very Critical"},{"category":"secret","confidence":0.9,"severity":"Info"}],"severity":"Critical"}],)"
            R"("interventions":[{"a":1}],"strategies":[],"total_detections":8,"total_interventions":1,"total_strategies":0})");
  EXPECT_EQ(to_json_compact(build_detection_summary({}, {}, {})),
            R"({"by_category":[],"interventions":[],"strategies":[],"total_detections":0,"total_interventions":0,"total_strategies":0})");
}

// The dimension picks a template, and a figure is read only when its JSON type fits. The float
// 1200.0, the negative -3 and the string "2" all show as 0. Communication reads a key other than
// total_messages, so it shows 0. Rounding goes to the nearest whole, ties to even: 12.5 gives 12,
// 99.5 gives 100, 0.875 gives 88%. Unknown or missing dimensions print "name: json".
TEST(ObservationDetails, SummaryTexts) {
  const struct {
    const char* observation;
    const char* expected;
  } cases[] = {
      {R"({"dimension":"cost","cost_per_turn":0.5,"total_cost":1.25})", "Cost: $0.5000 per turn, $1.2500 total"},
      {R"({"dimension":"orch","active_agents":2,"total_forks":1})", "Orchestration: 2 agents, 1 forks"},
      {R"({"dimension":"comm","total_messages":4})", "Communication: 0 agent messages"},
      {R"({"dimension":"token","total_tokens":1200,"cache_hit_rate":0.5})", "Token usage: 1200 total tokens, 50% cache hit rate"},
      {R"({"dimension":"token","total_tokens":1200.0,"cache_hit_rate":0.5})", "Token usage: 0 total tokens, 50% cache hit rate"},
      {R"({"dimension":"token","total_tokens":-3})", "Token usage: 0 total tokens, 0% cache hit rate"},
      {R"({"dimension":"memory"})", "Memory: 0% context window used"},
      {R"({"dimension":"latency","count":3,"p50_ms":12.5,"p95_ms":99.5})", "Latency: 3 calls, p50=12ms, p95=100ms"},
      {R"({"dimension":"accuracy","lint_errors":1,"test_pass_rate":0.875})", "Accuracy: 1 lint errors, 88% test pass rate"},
      {R"({"dimension":"security","issues_found":"2"})", "Security: 0 issues, 0 potential secret leaks"},
      {R"({"dimension":"diversity","similarity_score":0.25})", "Diversity: 25% output similarity (lower is better)"},
      {R"({"dimension":"compliance","violations":3})", "Compliance: 3 policy violations detected"},
      {R"({"dimension":"reliability","total_ops":8,"error_rate":0.125})", "Reliability: 8 operations, 12.5% error rate"},
      {R"({"dimension":"context_quality","unique_files":4,"redundancy_ratio":0.5})", "Context: 4 unique files tracked, 50% redundancy"},
      {R"({"dimension":"token_efficiency","total_tokens":5})", R"(token_efficiency: {"dimension":"token_efficiency","total_tokens":5})"},
      {R"({"x":1})", R"(unknown: {"x":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dimension_summary_text(parsed(c.observation)), c.expected) << c.observation;
  }
}

// Entries are grouped by dimension, sorted by name; those without one are dropped. count covers
// every entry, latest is the newest, and samples keep the newest five, newest first: 7, 6, 5, 4,
// 3.
TEST(ObservationDetails, GroupsKeepTheNewestFiveSamples) {
  std::vector<Json> outputs;
  for (int i = 1; i <= 7; ++i) outputs.push_back(Json::object({{"dimension", "token"}, {"n", i}}));
  outputs.push_back(parsed(R"({"dimension":"cost","n":1})"));
  outputs.push_back(parsed(R"({"n":9})"));
  outputs.push_back(parsed(R"({"dimension":"cost","n":2})"));
  ObservationLog observations;
  observations.assign(std::move(outputs));
  const Json rows = build_observation_details(observations);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("dimension"), "cost");
  EXPECT_EQ(to_json_compact(rows[0].at("samples")), R"([{"dimension":"cost","n":2},{"dimension":"cost","n":1}])");
  const Json& token = rows[1];
  EXPECT_EQ(token.at("count"), 7);
  EXPECT_EQ(token.at("latest").at("n"), 7);
  std::vector<int> samples;
  for (const Json& s : token.at("samples")) samples.push_back(s.at("n"));
  EXPECT_EQ(samples, (std::vector<int>{7, 6, 5, 4, 3}));
  EXPECT_EQ(build_observation_details({}), Json::array());
}

// ---- the report -----------------------------------------------------------

TEST(SessionAnalysis, DurationTexts) {
  // Under 60 s the text is "Ns", under an hour "Mm Ss", and beyond that "Hh Mm" with unbounded
  // hours, such as 90061 giving "25h 1m". Negative values print as plain seconds.
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "0s"},       {59, "59s"},       {60, "1m 0s"},  {3599, "59m 59s"},
               {3600, "1h 0m"}, {90061, "25h 1m"}, {-5, "-5s"},   {-3600, "-3600s"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;

  // The difference keeps nanoseconds and truncates toward zero. 0.9 s to 1.1 s is 0.2 s, giving 0,
  // and 0.1 s to 1.9 s is 1.8 s, giving 1. 2.5 s back to 0 is -2.5 s, giving -2.
  EXPECT_EQ(duration_secs(at(0, 900000000), at(1, 100000000)), 0);
  EXPECT_EQ(duration_secs(at(0, 100000000), at(1, 900000000)), 1);
  EXPECT_EQ(duration_secs(at(1, 100000000), at(0, 900000000)), 0) << "toward zero";
  EXPECT_EQ(duration_secs(at(5), at(0)), -5);
  EXPECT_EQ(duration_secs(at(2, 500000000), at(0)), -2);
  // Spans far beyond what a nanosecond count holds.
  const Timestamp ancient = Timestamp::from_civil(-200000, 1, 1, 0, 0, 0);
  const Timestamp future = Timestamp::from_civil(200000, 1, 1, 0, 0, 0, 1);
  EXPECT_EQ(duration_secs(ancient, future), future.seconds - ancient.seconds);
}

// Session with only the status and stop reason set, the two inputs of the stop text.
Session with_status(SessionStatus status, std::optional<std::string> stop) {
  Session s = Session::create("x", "t", "solo", "solo");
  s.status = status;
  s.stop_reason = std::move(stop);
  return s;
}

// Completed or Failed with any stop reason, even an empty one, gets its mark and the reason.
// Running without a reason reads "Still running". Every other pairing, including Running with a
// reason and Completed without one, prints "Status: " and the status name.
TEST(SessionAnalysis, StopTexts) {
  const struct {
    SessionStatus status;
    std::optional<std::string> stop;
    const char* text;
  } cases[] = {
      {SessionStatus::Running, std::nullopt, "\U0001F7E2 Still running"},
      {SessionStatus::Pending, std::nullopt, "Status: Pending"},
      {SessionStatus::Completed, std::nullopt, "Status: Completed"},
      {SessionStatus::Completed, "end_turn", "\u2705 Completed: end_turn"},
      {SessionStatus::Completed, "", "\u2705 Completed: "},
      {SessionStatus::Failed, "timeout", "\u274C Failed: timeout"},
      {SessionStatus::Paused, "x", "Status: Paused"},
      {SessionStatus::Running, "x", "Status: Running"},
      {SessionStatus::Cancelled, std::nullopt, "Status: Cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop_analysis_text(with_status(c.status, c.stop)), c.text) << c.text;
  }
}

// Healthy needs more than 0.8, so exactly 0.8 is Moderate. 0.6 gives Degraded and 0.4 Critical. A
// NaN score also lands on Critical. Without a score there is no verdict, only "No health data
// yet".
TEST(SessionAnalysis, HealthVerdicts) {
  const struct {
    std::optional<double> overall;
    const char* text;
  } cases[] = {
      {std::nullopt, "No health data yet"},
      {0.81, "Healthy \u2014 agent performing well across all dimensions"},
      {0.8, "Moderate \u2014 some dimensions need attention"},
      {0.6, "Degraded \u2014 multiple issues detected"},
      {0.4, "Critical \u2014 agent requires immediate intervention"},
      {kNaN, "Critical \u2014 agent requires immediate intervention"},
  };
  for (const auto& c : cases) {
    Session s = Session::create("x", "t", "solo", "solo");
    if (c.overall) s.health_score = HealthScore{"a", *c.overall, {}, HealthTrend::Stable};
    EXPECT_EQ(health_verdict_text(s), c.text) << c.text;
  }
}

// Rule 1 fires when input + output exceeds 1000 and cache reads stay under 20% of input; that sum
// saturates, so kU64Max + 5 still exceeds 1000. Rule 2 fires when errors exceed 10% of calls, or
// when there are errors but no calls. Rule 3 fires when the mean pressure is above 0.75, rule 4
// when there are more than 5 subagents. Rule 5 needs more than 100 events and no findings. Output
// keeps rule order.
TEST(SessionAnalysis, RecommendationsAtTheirBoundaries) {
  const std::string r1 = "Low cache hit rate \u2014 enable prompt caching to reduce costs";
  const std::string r2 = "High tool error rate \u2014 review tool definitions and error handling";
  const std::string r3 = "Context pressure consistently high \u2014 compact more aggressively";
  const std::string r4 = "High subagent spawn count \u2014 consider consolidating tasks";
  const std::string r5 = "No issues detected across many events \u2014 agent is running well";
  struct Case {
    const char* name;
    std::function<void(Session&)> setup;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing", [](Session&) {}, {}},
      {"exactly 1000 tokens", [](Session& s) { s.total_input_tokens = 600; s.total_output_tokens = 400; }, {}},
      {"1001 tokens", [](Session& s) { s.total_input_tokens = 601; s.total_output_tokens = 400; }, {r1}},
      {"output alone", [](Session& s) { s.total_output_tokens = 1001; }, {r1}},
      {"20 percent cached", [](Session& s) { s.total_input_tokens = 2000; s.total_cache_read = 400; }, {}},
      {"tokens sum past the top", [](Session& s) { s.total_input_tokens = kU64Max; s.total_output_tokens = 5; }, {r1}},
      {"error share exactly 0.1", [](Session& s) { s.tool_counts = {{"Bash", 10}}; s.tool_errors = {{"Bash", 1}}; }, {}},
      {"error share above 0.1", [](Session& s) { s.tool_counts = {{"Bash", 9}}; s.tool_errors = {{"Bash", 1}}; }, {r2}},
      {"errors without calls", [](Session& s) { s.tool_errors = {{"Bash", 2}}; }, {r2}},
      {"mean exactly 0.75", [](Session& s) { s.context_pressure_history = {0.75, 0.75}; }, {}},
      {"mean above 0.75", [](Session& s) { s.context_pressure_history = {0.7, 0.9}; }, {r3}},
      {"5 subagents", [](Session& s) { s.subagent_count = 5; }, {}},
      {"6 subagents", [](Session& s) { s.subagent_count = 6; }, {r4}},
      {"100 events", [](Session& s) { s.event_count = 100; }, {}},
      {"150 events", [](Session& s) { s.event_count = 150; }, {r5}},
      {"150 events and a finding", [](Session& s) { s.event_count = 150; s.detections = {Json::object()}; }, {}},
      {"rules 1, 3 and 5 in order",
       [](Session& s) { s.event_count = 101; s.total_output_tokens = 5000; s.context_pressure_history = {0.9}; },
       {r1, r3, r5}},
  };
  for (const auto& c : cases) {
    Session s = Session::create("x", "t", "solo", "solo");
    // Each case starts from a fresh session, so no setup leaks into the next case.
    c.setup(s);
    EXPECT_EQ(session_recommendations(s), c.expected) << c.name;
  }
}

// Without a completion time the clock is read exactly once. From 0.25 s to 65.5 s is 65.25 s,
// which truncates to 65 and shows as "1m 5s". Once completed_at is set, at -5, before creation,
// the clock is not touched, and -5.25 truncates to -5.
TEST(SessionAnalysis, EmptyPendingSessionWholeReport) {
  Session s = Session::create("e1", "t", "solo", "solo");
  s.created_at = at(0, 250000000);
  int clock_reads = 0;
  const Json report = testing::build_session_analysis(s, [&] {
    ++clock_reads;
    return at(65, 500000000);
  });
  EXPECT_EQ(clock_reads, 1);
  EXPECT_EQ(to_json_compact(report),
            R"({"agent_type":"solo","context_analysis":{"avg_pressure_pct":0.0,"max_pressure_pct":0.0,"pressure_history":[],"pressure_readings":0,"status":"healthy"},)"
            R"("detection_details":[],"detector_report":{"by_category":[],"interventions":[],"strategies":[],"total_detections":0,"total_interventions":0,"total_strategies":0},)"
            R"("duration_display":"1m 5s","duration_secs":65,"event_count":0,"event_log":[],"health_score":null,"health_verdict":"No health data yet",)"
            R"j("hook_trace":[],"intervention_details":[],"model":null,"model_family":"unknown (using default)","observation_details":[],)j"
            R"("preset":"solo","prompt_history":[],"prompt_instances":[],"recommendations":[],"session_id":"e1",)"
            R"("session_summary":{"subagents_spawned":0,"total_detections":0,"total_events":0,"total_interventions":0,"total_observations":0,"total_strategies":0,"user_prompts":0},)"
            R"("status":"pending","stop_analysis":"Status: Pending","stop_reason":null,"strategy_details":[],"task":"t",)"
            R"j("token_analysis":{"cache_hit_pct":0.0,"cache_read_tokens":0,"cache_savings_usd":0.0,"cache_write_tokens":0,"data_source":"estimated (heuristic — use transcript hook for precision)",)j"
            R"("effective_cost_usd":0.0,"gross_cost_usd":0.0,"input_price_per_1m":3.0,"input_tokens":0,"is_estimated":true,"output_price_per_1m":15.0,)"
            R"("output_to_input_ratio":0.0,"output_tokens":0,"tokens_per_event":0.0,"total_tokens":0},)"
            R"("tool_instances":[],"tool_summary":{"by_tool":[],"error_rate_pct":0.0,"total_calls":0,"total_duration_ms":0,"total_errors":0,"unique_tools":0}})");

  s.completed_at = at(-5);
  const Json done = testing::build_session_analysis(s, [&]() -> Timestamp {
    ADD_FAILURE() << "the clock is read only without a completion time";
    return at(0);
  });
  EXPECT_EQ(done.at("duration_secs"), -5);
  EXPECT_EQ(done.at("duration_display"), "-5s");
}

// Six events per round, 167 rounds, make 1002, trimmed to 1001. Every list must then carry seqs
// that rise strictly and stay within the event count, and the hook trace must hold every seq from
// 1 to 1001 exactly once.
TEST(SessionAnalysis, OneSeqPerEventInEveryList) {
  // 1,001 events of a tool-heavy mix, as a long session keeps them.
  Session s = Session::create("long", "t", "claude-code", "claude-code");
  for (int i = 0; s.events.size() < 1001; ++i) {
    s.events.push_back(prompt(i % 7 == 0 ? "user" : "agent", "p" + std::to_string(i), i));
    s.events.push_back(tool_start("root", "Bash", Json::object({{"command", "npm test"}}), i));
    s.events.push_back(tool_end("root", "Bash", std::string(1024, 'r'), i % 5 == 0, 10, i));
    s.events.push_back(events::ContextPressure{"root", 0.5, 0.05, at(i)});
    s.events.push_back(events::OutputDelta{"root", i % 2 ? "[x]" : "text", at(i)});
    s.events.push_back(events::ThinkingStart{"root", at(i)});
  }
  while (s.events.size() > 1001) s.events.pop_back();
  s.event_count = 1001;
  const Json report = testing::build_session_analysis(s);

  auto seqs_of = [](const Json& rows) {
    std::vector<std::uint64_t> out;
    for (const Json& row : rows) out.push_back(row.at("seq").get<std::uint64_t>());
    return out;
  };
  auto strictly_rising = [](const std::vector<std::uint64_t>& seqs) {
    for (std::size_t i = 1; i < seqs.size(); ++i) {
      if (seqs[i] <= seqs[i - 1]) return false;
    }
    // Also fails on an empty list or a seq beyond 1001, so a list that dropped all rows or ran
    // past the kept events cannot pass.
    return !seqs.empty() && seqs.back() <= 1001;
  };
  EXPECT_TRUE(strictly_rising(seqs_of(report.at("event_log"))));
  EXPECT_EQ(report.at("event_count"), report.at("event_log").size());
  EXPECT_TRUE(strictly_rising(seqs_of(report.at("tool_instances"))));
  EXPECT_TRUE(strictly_rising(seqs_of(report.at("prompt_instances"))));
  EXPECT_EQ(report.at("session_summary").at("total_events"), 1001);

  // The hook trace holds every kept event exactly once.
  std::vector<std::uint64_t> traced;
  std::uint64_t counted = 0;
  for (const Json& group : report.at("hook_trace")) {
    // A group's count must equal its own events list; the running sum then checks that no event
    // sits in two groups.
    EXPECT_EQ(group.at("count"), group.at("events").size());
    counted += group.at("count").get<std::uint64_t>();
    for (std::uint64_t seq : seqs_of(group.at("events"))) traced.push_back(seq);
  }
  std::sort(traced.begin(), traced.end());
  // The expected trace is 1 through 1001, matched after sorting, since groups interleave seqs.
  std::vector<std::uint64_t> all(1001);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(traced, all);
  EXPECT_EQ(counted, 1001u);
}

// A file as an earlier run saved it: events newest first; a history whose
// first texts belong to prompts no longer kept, and a kept prompt whose text
// it lacks; transcript totals; fixed times.
constexpr const char* kSavedFile = R"({
  "id": "h1", "task": "ship it", "agent_type": "claude-code", "preset": "claude-code",
  "status": "completed", "stop_reason": "end_turn", "model_name": "claude-3-haiku",
  "created_at": "2026-01-01T00:00:00+00:00", "completed_at": "2026-01-01T01:01:01.500+00:00",
  "event_count": 150, "user_prompt_count": 4, "subagent_count": 0,
  "total_input_tokens": 2000, "total_output_tokens": 500, "total_cache_read": 100, "total_cache_write": 0,
  "tool_counts": {"Read": 1}, "tool_errors": {},
  "context_pressure_history": [0.5],
  "prompt_history": ["old one", "old two", "second kept"],
  "detections_count": 3, "interventions_count": 1, "observations_count": 7,
  "health_score": null,
  "events": [
    {"type": "completed", "agent_id": "root", "summary": "done", "timestamp": "2026-01-01T01:01:00Z"},
    {"type": "message_sent", "from": "user", "to": [], "content": {"type": "text", "text": "not in history"}, "timestamp": "2026-01-01T01:00:00Z"},
    {"type": "token_usage", "agent_id": "root", "input": 2000, "output": 500, "cache_read": 100, "cache_write": 0, "model": "claude-3-haiku", "timestamp": "2026-01-01T00:59:00Z"},
    {"type": "tool_call_end", "agent_id": "root", "tool": "Read", "result": {"content": "alpha\nbeta", "is_error": false, "duration_ms": 30, "token_count": 0}, "timestamp": "2026-01-01T00:10:02Z"},
    {"type": "tool_call_start", "agent_id": "root", "tool": "Read", "args": {"file_path": "/a.txt"}, "timestamp": "2026-01-01T00:10:01Z"},
    {"type": "message_sent", "from": "user", "to": [], "content": {"type": "text", "text": "second kept"}, "timestamp": "2026-01-01T00:10:00Z"}
  ]
})";

// The saved events are newest first, but seq 1 is "second kept", so loading puts them oldest
// first. event_count shows the 6 kept events, while session_summary keeps the stored 150 and the
// prompt count of 4. The detection counts of 3 and 1 do not appear; the summary reports 0 from the
// empty lists. At 0.8 and 4.0 per million, 2000 and 500 cost 0.0016 + 0.002 = 0.0036, savings are
// 100 × 0.0000008 × 0.9 = 0.000072, and 2500/150 is 16.67 per event.
TEST(SessionAnalysis, HandWrittenFileLoadedAtStart) {
  testing::TempHome home;
  std::filesystem::create_directories(home.sessions());
  std::ofstream(home.sessions() / "h1.json") << kSavedFile;
  SessionStore store;
  // Loading runs as a task driven to its end, and its result must count exactly the one file
  // written.
  ASSERT_EQ(run_to_completion(load_sessions(store)), 1u);
  const testing::HeldSessions map(store);
  const Json report = testing::build_session_analysis(map.at("h1"));

  const std::string expected =
      R"({"agent_type":"claude-code",)"
      R"("context_analysis":{"avg_pressure_pct":50.0,"max_pressure_pct":50.0,"pressure_history":[50],"pressure_readings":1,"status":"healthy"},)"
      R"("detection_details":[],"detector_report":{"by_category":[],"interventions":[],"strategies":[],"total_detections":0,"total_interventions":0,"total_strategies":0},)"
      R"("duration_display":"1h 1m","duration_secs":3661,"event_count":6,"event_log":[)"
      R"({"estimated_tokens":3,"from":"user","icon":"\ud83d\udcac","seq":1,"text":"second kept","text_len":11,"time":"2026-01-01T00:10:00+00:00","to":[],"type":"user_prompt"},)"
      R"({"agent_id":"root","args":{"file_path":"/a.txt"},"args_display":"Read /a.txt","icon":"\u2192","seq":2,"time":"2026-01-01T00:10:01+00:00","tool":"Read","type":"tool_start"},)"
      R"({"agent_id":"root","duration_ms":30,"icon":"\u2190","is_error":false,"result":"alpha\nbeta","result_full_len":10,"seq":3,"status":"ok","time":"2026-01-01T00:10:02+00:00","token_count":0,"tool":"Read","type":"tool_end"},)"
      R"({"agent_id":"root","cache_read":100,"cache_write":0,"icon":"\ud83d\udcca","input_tokens":2000,"model":"claude-3-haiku","output_tokens":500,"seq":4,"time":"2026-01-01T00:59:00+00:00","total":2500,"type":"token_usage"},)"
      R"({"estimated_tokens":4,"from":"user","icon":"\ud83d\udcac","seq":5,"text":"not in history","text_len":14,"time":"2026-01-01T01:00:00+00:00","to":[],"type":"user_prompt"},)"
      R"({"agent_id":"root","icon":"\u2713","seq":6,"summary":"done","time":"2026-01-01T01:01:00+00:00","type":"session_end"}],)"
      R"("health_score":null,"health_verdict":"No health data yet","hook_trace":[)"
      R"({"count":2,"description":"User submitted a prompt/message","events":[{"from":"user","seq":1,"text":"second kept","time":"2026-01-01T00:10:00+00:00"},{"from":"user","seq":5,"text":"not in history","time":"2026-01-01T01:00:00+00:00"}],"hook":"UserPromptSubmit"},)"
      R"j({"count":1,"description":"Tool is about to be called (before execution)","events":[{"args_display":"Read /a.txt","seq":2,"time":"2026-01-01T00:10:01+00:00","tool":"Read"}],"hook":"PreToolUse"},)j"
      R"j({"count":1,"description":"Tool finished executing (result available)","events":[{"duration_ms":30,"is_error":false,"result_preview":"alpha\nbeta","seq":3,"time":"2026-01-01T00:10:02+00:00","token_count":0,"tool":"Read"}],"hook":"PostToolUse"},)j"
      R"j({"count":1,"description":"Transcript summary data received (tokens, model)","events":[{"input":2000,"model":"claude-3-haiku","output":500,"seq":4,"time":"2026-01-01T00:59:00+00:00"}],"hook":"Transcript"},)j"
      R"({"count":1,"description":"Session ended normally","events":[{"detail":"done","seq":6,"time":"2026-01-01T01:01:00+00:00"}],"hook":"SessionEnd"}],)"
      R"("intervention_details":[],"model":"claude-3-haiku","model_family":"Claude Haiku","observation_details":[],"preset":"claude-code",)"
      R"("prompt_history":[{"estimated_tokens":2,"index":1,"length":7,"text":"old one"},{"estimated_tokens":2,"index":2,"length":7,"text":"old two"},{"estimated_tokens":3,"index":3,"length":11,"text":"second kept"}],)"
      R"("prompt_instances":[)"
      R"({"estimated_input_tokens":3,"first_response_latency_ms":30,"following_tokens":2500,"following_tool_calls":1,"index":1,"seq":1,"text":"second kept","text_len":11,"time":"2026-01-01T00:10:00+00:00","tools_after":[{"duration_ms":30,"is_error":false,"tool":"Read"}]},)"
      R"({"estimated_input_tokens":4,"first_response_latency_ms":null,"following_tokens":0,"following_tool_calls":0,"index":2,"seq":5,"text":"not in history","text_len":14,"time":"2026-01-01T01:00:00+00:00","tools_after":[]}],)"
      R"("recommendations":["Low cache hit rate \u2014 enable prompt caching to reduce costs","No issues detected across many events \u2014 agent is running well"],)"
      R"("session_id":"h1","session_summary":{"subagents_spawned":0,"total_detections":0,"total_events":150,"total_interventions":0,"total_observations":0,"total_strategies":0,"user_prompts":4},)"
      R"("status":"completed","stop_analysis":"\u2705 Completed: end_turn","stop_reason":"end_turn","strategy_details":[],"task":"ship it",)"
      R"("token_analysis":{"cache_hit_pct":5.0,"cache_read_tokens":100,"cache_savings_usd":0.000072,"cache_write_tokens":0,"data_source":"transcript",)"
      R"("effective_cost_usd":0.003528,"gross_cost_usd":0.0036,"input_price_per_1m":0.7999999999999999,"input_tokens":2000,"is_estimated":false,)"
      R"("output_price_per_1m":4.0,"output_to_input_ratio":0.25,"output_tokens":500,"tokens_per_event":16.666666666666668,"total_tokens":2500},)"
      R"("tool_instances":[{"args_display":"Read /a.txt","duration_ms":30,"is_error":false,"result":"alpha\nbeta","result_full_len":10,"seq":3,"time":"2026-01-01T00:10:02+00:00","token_count":0,"tool":"Read"}],)"
      R"("tool_summary":{"by_tool":[{"calls":1,"error_rate_pct":0.0,"errors":0,"pct_of_total":100.0,"tool":"Read"}],"error_rate_pct":0.0,"total_calls":1,"total_duration_ms":0,"total_errors":0,"unique_tools":1}})";
  // Comparing parsed values catches any differing field. Comparing compact text as well also
  // catches number-form changes such as 50 against 50.0.
  EXPECT_EQ(report, parsed(expected.c_str()));
  EXPECT_EQ(to_json_compact(report), to_json_compact(parsed(expected.c_str())));
}

}  // namespace
}  // namespace morva::server
