// The served report writes its long lists as text directly; these cases hold
// it byte for byte to the compact text of the Json report, over rows with
// every edge the writers meet.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "analysis/event_timeline.h"
#include "analysis/hook_trace.h"
#include "analysis/session_analysis.h"
#include "analysis/tool_instances.h"
#include "kept_events_support.h"
#include "support/report_json.h"

namespace morva::server {
namespace {

// The largest unsigned value goes into both token counts and a ToolResult field, so the text
// writers and the Json report must print it identically at the top of the range.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// NaN and the infinities reach the writers through ContextPressure; the second test expects at
// least one of them to be written as "current_ratio":null.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kDay = 1767225600;  // 2026-01-01T00:00:00Z

// Seconds count from kDay and nanos pass through unchanged, so at(-kDay - 1) is absolute second -1
// and at(4, 999999999) sits at the last nanosecond of its second.
Timestamp at(std::int64_t second, std::uint32_t nanos = 0) { return Timestamp{kDay + second, nanos}; }

// Quote, backslash, the named and unnamed controls, DEL, two- to four-byte
// characters, a stray byte and a cut-short sequence.
const std::string kAwkward = std::string("q\"b\\n\n\t\b\f\r\x01\x1f\x7f \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xFF ") +
                             "\xE2\x82";

// `limit - 1` bytes, then a 3-byte character across the limit, then `tail` bytes.
std::string across(std::size_t limit, std::size_t tail) {
  // For across(200, 1) this yields 199 'a' bytes, the three bytes of the euro sign at byte offsets
  // 199 to 201, then one 'b': 203 bytes, with the limit falling inside the character.
  std::string text(limit - 1, 'a');
  text += "\u20AC";
  text.append(tail, 'b');
  return text;
}

// Every message shares one timestamp, so rows built from messages differ only in their content and
// recipients.
AgentEvent message(std::string from, MessageContent content, std::vector<std::string> to = {}) {
  return events::MessageSent{std::move(from), std::move(to), std::move(content), at(1, 5)};
}
AgentEvent text_message(std::string from, std::string text) {
  return message(std::move(from), MessageContent{content::Text{std::move(text)}});
}
// Every start shares one timestamp that has a fractional part, so its written fraction is checked
// too.
AgentEvent start(std::string agent, std::string tool, Json args) {
  return events::ToolCallStart{std::move(agent), std::move(tool), std::move(args), at(2, 123000000)};
}
// The error flag defaults to false, and the ToolResult always carries kU64Max and 7 in its other
// fields, so every ending row meets the unsigned maximum.
AgentEvent end(std::string agent, std::string tool, std::string content, bool error = false) {
  return events::ToolCallEnd{std::move(agent), std::move(tool),
                             ToolResult{std::move(content), error, kU64Max, 7}, at(3, 1)};
}

// Every variant, with texts and numbers at the writers' edges.
std::vector<AgentEvent> every_kind() {
  // Order matters here: starts and ends pair up by position within one agent, and the stored hook
  // names in the first test are handed out by event index.
  std::vector<AgentEvent> events = {
      events::Started{"root", kAwkward, at(-kDay - 1)},  // before 1970
      text_message("user", "first " + kAwkward),
      text_message("user", ""),                                                   // no row, ends a window
      message("user", MessageContent{content::Task{"t"}}, {"a", kAwkward}),  // no text
      text_message("agent", across(200, 1)),
      text_message("user", across(200, 0)),
      start("root", "Read", Json::object({{"file_path", kAwkward}})),
      end("root", "Read", across(500, 1)),
      start("root", "Read", Json::array({1, 2})),  // no member to read
      end("root", "Read", across(500, 0)),
      start("a1", "Bash", Json::object({{"command", across(80, 1)}})),
      start("a1", "Bash", Json::object({{"command", across(80, 0)}})),  // replaces the open call
      end("a1", "Bash", across(300, 1), true),
      start("a1", "WebFetch", Json::object({{"url", 5}, {"query", "q"}})),
      end("a1", "Grep", across(300, 0)),  // consumes the call under another name
      start("a2", "WebSearch", Json::object({{"query", across(60, 1)}})),
      end("a2", "WebSearch", ""),
      start("a3", "mcp__x", Json::object({{"k", std::string(57, 'v') + "\u00E9\u00E9\u00E9"}})),
      end("a3", "mcp__x", "one line\r\nsecond"),
      start("a4", "Other", Json::object({{"n", 1.5e-7}, {"big", 1e300}, {"neg", -3}, {"s", kAwkward}})),
      end("a5", "Edit", std::string(99, 'e') + "\nmore"),  // no open call: a summary
      end("a5", "Bash", ""),
      end("a5", "Task", kAwkward),
      events::TokenUsage{"root", kU64Max, 1, kU64Max, 0, kAwkward, at(4)},
      events::TokenUsage{"root", 2, 3, 0, 0, "", at(4, 999999999)},
      events::ContextPressure{"root", kNaN, kInf, at(5)},
      events::ContextPressure{"root", -kInf, -0.5, at(5)},
      events::ContextPressure{"root", 1e-7, 1e20, at(5)},
      events::ContextPressure{"root", 0.855, 0.1, at(5)},
      events::OutputDelta{"root", "", at(6)},
      events::OutputDelta{"root", "[hidden", at(6)},
      events::OutputDelta{"root", kAwkward, at(6)},
      events::Failed{"root", kAwkward, at(7)},
      text_message("user", "after the failure"),
      events::Forked{"root", "child", kAwkward, at(8)},
      events::ThinkingStart{"root", at(9)},
      events::ThinkingDelta{"root", kAwkward, at(9)},
      events::ThinkingEnd{"root", at(9)},
      events::ToolCallCached{"root", "Read", at(10)},
      events::MessageReceived{"a", "b", MessageContent{content::Text{kAwkward}}, at(10)},
      // Unwritable content: the row's "raw" is {}.
      events::MessageReceived{"a", "b", MessageContent{content::Structured{Json("s")}}, at(10)},
      events::StateTransition{"root", "x", "y", kAwkward, at(11)},
      events::OutputComplete{"root", kAwkward, at(11)},
      events::Completed{"root", kAwkward, at(253402300800)},  // past year 9999
  };
  // Each call returns a fresh vector; the callers move its events into a Session.
  return events;
}

// event_count is set from the events given, before with_hook_names rewrites them; an empty
// hook_names list is the "derived" case in the first test.
Session session_of(std::vector<AgentEvent> events, std::vector<std::string> hook_names = {}) {
  Session s = Session::create("s\u00E9", kAwkward, "claude-code", "claude-code");
  s.event_count = events.size();
  for (AgentEvent& event : events) s.events.push_back(std::move(event));
  s.events = testing::with_hook_names(s.events, std::move(hook_names));
  // prompt_history and the observation give the report members beyond its lists, so the
  // whole-report comparison covers those too.
  s.prompt_history = {"first " + kAwkward};
  s.observations.push(Json::object({{"dimension", "token"}, {"total_tokens", 3}}), 10);
  return s;
}

// Both builders receive this same clock, so members that depend on the current time agree between
// the two reports.
Timestamp fixed_now() { return at(100); }

TEST(AnalysisText, EqualsTheJsonReportByteForByte) {
  std::vector<std::string> stored_names;
  // Five names cycle over the events, among them an empty name and one holding a quote and a
  // non-ASCII character, so the writers must escape stored names as well.
  for (std::size_t i = 0; i < every_kind().size(); ++i) {
    static const char* const kNames[] = {"PostCompact", "zeta", "UserPromptSubmit", "", "\u00E9v\"ent"};
    stored_names.push_back(kNames[i % 5]);
  }
  struct Case {
    const char* name;
    Session session;
  };
  // The empty session checks that empty lists are written the same way by both paths; the
  // one-event case covers a single row with no separators.
  const Case cases[] = {
      {"empty", session_of({})},
      {"every kind, derived hook names", session_of(every_kind())},
      {"every kind, stored hook names", session_of(every_kind(), stored_names)},
      {"one event", session_of({text_message("user", "hi")}, {"UserPromptSubmit"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Json reference and the served report are built from the same session and clock, and only
    // their text forms are compared.
    const Json report = testing::build_session_analysis(c.session, fixed_now);
    const AnalysisReport served = build_analysis_report(c.session, fixed_now);
    // text() runs on a copy, leaving served as it was for the per-list checks below.
    EXPECT_EQ(AnalysisReport(served).text(), to_json_compact(report));

    // Each list on its own, so that a fault names its list.
    Json timeline = Json::array();
    // Timeline rows are rebuilt by event index; events for which build_event_timeline yields
    // nothing add no row, so the list can be shorter than the session.
    for (std::size_t i = 0; i < c.session.events.size(); ++i) {
      if (auto row = testing::build_event_timeline(i, c.session.events[i])) timeline.push_back(*row);
    }
    EXPECT_EQ(served.list_text("event_log"), to_json_compact(timeline));
    // The served event_count counts timeline rows, not the events stored in the session, so
    // skipped events must not be counted.
    EXPECT_EQ(served.members.at("event_count"), timeline.size());
    EXPECT_EQ(served.list_text("hook_trace"), to_json_compact(testing::build_hook_trace(c.session.events)));
    EXPECT_EQ(served.list_text("tool_instances"), to_json_compact(testing::build_tool_instances(c.session.events)));
    EXPECT_EQ(served.list_text("prompt_instances"), to_json_compact(testing::build_prompt_instances(c.session.events)));
  }
}

TEST(AnalysisText, ListsCarryEveryEdgeTheyWereGiven) {
  // Guards the table above against cases that no longer reach the writers.
  const AnalysisReport served = build_analysis_report(session_of(every_kind()), fixed_now);
  const std::string_view timeline = served.list_text("event_log");
  // Structured content that cannot be written must still produce an empty object, not a missing
  // member.
  EXPECT_NE(timeline.find("\"raw\":{}"), std::string::npos);
  EXPECT_NE(timeline.find("\"current_ratio\":null"), std::string::npos);
  EXPECT_NE(timeline.find("\\u0001\\u001f\x7f"), std::string::npos);
  // These are the UTF-8 bytes of the replacement character, which must stand in for the stray
  // byte.
  EXPECT_NE(timeline.find("\xEF\xBF\xBD"), std::string::npos);  // the stray byte replaced
  EXPECT_NE(timeline.find("... [3 more chars]"), std::string::npos);
  // This pins the order of members in a hook trace row, not just their presence.
  EXPECT_NE(served.list_text("hook_trace").find("\"description\":\"Hook event\",\"events\":[{\"detail\""), std::string::npos);
  EXPECT_NE(served.list_text("tool_instances").find("... [303 total chars]"), std::string::npos);
  const std::string_view prompts = served.list_text("prompt_instances");
  EXPECT_NE(prompts.find("\"first_response_latency_ms\":null"), std::string::npos);
  // At least one prompt instance must list the tool calls that followed it.
  EXPECT_NE(prompts.find("\"tools_after\":[{"), std::string::npos);
}

}  // namespace
}  // namespace morva::server
