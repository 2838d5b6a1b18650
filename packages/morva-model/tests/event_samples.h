// One sample event per variant with its three golden texts: the compact text
// form, the value form printed compactly (members sorted) and the debug text.
// Shared by the writer tests and the reader round trips.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "morva/model/agent_event.h"

namespace morva::samples {

// The fraction is written in the shortest group of three digits that holds it: 0 gives no
// fraction, 250'000'000 gives .250, 5'000'000 gives .005, 250'000 gives .000250, 1'000 gives
// .000001, and 1 gives .000000001.
inline Timestamp at(std::uint32_t nanos = 0) {
  return Timestamp::from_civil(2025, 3, 1, 8, 5, 9, nanos);
}

// One row per sample. The text form puts "type" first and the fields in writer order, the value
// form sorts every member, and the debug form gives the variant name with fields in declaration
// order.
struct EventSample {
  // Matches the event's "type" tag in each golden text.
  std::string name;
  // The event that all three golden strings are expected to describe.
  AgentEvent event;
  std::string text;   // write_json
  std::string value;  // to_json, printed compactly
  std::string debug;  // fmt_debug
};

// Builds a fresh list of 17 samples on each call. The edge cases include an escaped quote and
// newline in a task, raw multi-byte text next to an escaped tab and backslash, an empty delta
// text, and nested values: tool args given as query, limit but written limit, query in both forms;
// ToolResult in declaration order in the text form but sorted in the value form; and message
// content carrying its own "type" tag, with "to" as an array for sent and a string for received.
inline std::vector<EventSample> event_samples() {
  using namespace events;
  // Used as cache_write so every form must show all twenty digits 18446744073709551615 as an
  // integer, with no rounding through a real.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 1e-5 shows the split between the forms: JSON writes 0.00001, while the debug text writes 1e-5.
  return {
      {"started", Started{"py-agent", "fix \"bug\"\n", at(123'456'700)},
       R"({"type":"started","agent_id":"py-agent","task":"fix \"bug\"\n","timestamp":"2025-03-01T08:05:09.123456700Z"})",
       R"({"agent_id":"py-agent","task":"fix \"bug\"\n","timestamp":"2025-03-01T08:05:09.123456700Z","type":"started"})",
       R"(Started { agent_id: "py-agent", task: "fix \"bug\"\n", timestamp: 2025-03-01T08:05:09.123456700Z })"},
      {"completed", Completed{"a1", "done", at()},
       R"({"type":"completed","agent_id":"a1","summary":"done","timestamp":"2025-03-01T08:05:09Z"})",
       R"({"agent_id":"a1","summary":"done","timestamp":"2025-03-01T08:05:09Z","type":"completed"})",
       R"(Completed { agent_id: "a1", summary: "done", timestamp: 2025-03-01T08:05:09Z })"},
      {"failed", Failed{"a1", "boom \xC3\xA9\t\\", at(5'000'000)},
       "{\"type\":\"failed\",\"agent_id\":\"a1\",\"error\":\"boom \xC3\xA9\\t\\\\\",\"timestamp\":\"2025-03-01T08:05:09.005Z\"}",
       "{\"agent_id\":\"a1\",\"error\":\"boom \xC3\xA9\\t\\\\\",\"timestamp\":\"2025-03-01T08:05:09.005Z\",\"type\":\"failed\"}",
       "Failed { agent_id: \"a1\", error: \"boom \xC3\xA9\\t\\\\\", timestamp: 2025-03-01T08:05:09.005Z }"},
      {"forked", Forked{"lead", "helper", "split work", at()},
       R"({"type":"forked","parent_id":"lead","child_id":"helper","task":"split work","timestamp":"2025-03-01T08:05:09Z"})",
       R"({"child_id":"helper","parent_id":"lead","task":"split work","timestamp":"2025-03-01T08:05:09Z","type":"forked"})",
       R"(Forked { parent_id: "lead", child_id: "helper", task: "split work", timestamp: 2025-03-01T08:05:09Z })"},
      {"thinking_start", ThinkingStart{"a1", at(1'000)},
       R"({"type":"thinking_start","agent_id":"a1","timestamp":"2025-03-01T08:05:09.000001Z"})",
       R"({"agent_id":"a1","timestamp":"2025-03-01T08:05:09.000001Z","type":"thinking_start"})",
       R"(ThinkingStart { agent_id: "a1", timestamp: 2025-03-01T08:05:09.000001Z })"},
      {"thinking_delta", ThinkingDelta{"a1", "", at(1)},
       R"({"type":"thinking_delta","agent_id":"a1","text":"","timestamp":"2025-03-01T08:05:09.000000001Z"})",
       R"({"agent_id":"a1","text":"","timestamp":"2025-03-01T08:05:09.000000001Z","type":"thinking_delta"})",
       R"(ThinkingDelta { agent_id: "a1", text: "", timestamp: 2025-03-01T08:05:09.000000001Z })"},
      {"thinking_end", ThinkingEnd{"py-agent", at(250'000'000)},
       R"({"type":"thinking_end","agent_id":"py-agent","timestamp":"2025-03-01T08:05:09.250Z"})",
       R"({"agent_id":"py-agent","timestamp":"2025-03-01T08:05:09.250Z","type":"thinking_end"})",
       R"(ThinkingEnd { agent_id: "py-agent", timestamp: 2025-03-01T08:05:09.250Z })"},
      {"tool_call_start",
       ToolCallStart{"py-agent", "mock_search", Json{{"query", "turn_1"}, {"limit", 5}},
                     at(250'000'000)},
       R"({"type":"tool_call_start","agent_id":"py-agent","tool":"mock_search","args":{"limit":5,"query":"turn_1"},"timestamp":"2025-03-01T08:05:09.250Z"})",
       R"({"agent_id":"py-agent","args":{"limit":5,"query":"turn_1"},"timestamp":"2025-03-01T08:05:09.250Z","tool":"mock_search","type":"tool_call_start"})",
       R"(ToolCallStart { agent_id: "py-agent", tool: "mock_search", args: Object {"limit": Number(5), "query": String("turn_1")}, timestamp: 2025-03-01T08:05:09.250Z })"},
      {"tool_call_end",
       ToolCallEnd{"py-agent", "mock_search", ToolResult{"result_turn_1", false, 50, 100},
                   at(250'000'000)},
       R"({"type":"tool_call_end","agent_id":"py-agent","tool":"mock_search","result":{"content":"result_turn_1","is_error":false,"duration_ms":50,"token_count":100},"timestamp":"2025-03-01T08:05:09.250Z"})",
       R"({"agent_id":"py-agent","result":{"content":"result_turn_1","duration_ms":50,"is_error":false,"token_count":100},"timestamp":"2025-03-01T08:05:09.250Z","tool":"mock_search","type":"tool_call_end"})",
       R"(ToolCallEnd { agent_id: "py-agent", tool: "mock_search", result: ToolResult { content: "result_turn_1", is_error: false, duration_ms: 50, token_count: 100 }, timestamp: 2025-03-01T08:05:09.250Z })"},
      {"tool_call_cached", ToolCallCached{"a1", "read", at(250'000)},
       R"({"type":"tool_call_cached","agent_id":"a1","tool":"read","timestamp":"2025-03-01T08:05:09.000250Z"})",
       R"({"agent_id":"a1","timestamp":"2025-03-01T08:05:09.000250Z","tool":"read","type":"tool_call_cached"})",
       R"(ToolCallCached { agent_id: "a1", tool: "read", timestamp: 2025-03-01T08:05:09.000250Z })"},
      {"message_sent", MessageSent{"user", {"lead", "helper"}, MessageContent{content::Text{"hello"}}, at()},
       R"({"type":"message_sent","from":"user","to":["lead","helper"],"content":{"type":"text","text":"hello"},"timestamp":"2025-03-01T08:05:09Z"})",
       R"({"content":{"text":"hello","type":"text"},"from":"user","timestamp":"2025-03-01T08:05:09Z","to":["lead","helper"],"type":"message_sent"})",
       R"(MessageSent { from: "user", to: ["lead", "helper"], content: Text("hello"), timestamp: 2025-03-01T08:05:09Z })"},
      {"message_received",
       MessageReceived{"lead", "user", MessageContent{content::Task{"write tests"}}, at()},
       R"({"type":"message_received","from":"lead","to":"user","content":{"type":"task","description":"write tests"},"timestamp":"2025-03-01T08:05:09Z"})",
       R"({"content":{"description":"write tests","type":"task"},"from":"lead","timestamp":"2025-03-01T08:05:09Z","to":"user","type":"message_received"})",
       R"(MessageReceived { from: "lead", to: "user", content: Task { description: "write tests" }, timestamp: 2025-03-01T08:05:09Z })"},
      {"token_usage", TokenUsage{"a1", 1200, 350, 0, kMax, "claude-sonnet-4-6", at()},
       R"({"type":"token_usage","agent_id":"a1","input":1200,"output":350,"cache_read":0,"cache_write":18446744073709551615,"model":"claude-sonnet-4-6","timestamp":"2025-03-01T08:05:09Z"})",
       R"({"agent_id":"a1","cache_read":0,"cache_write":18446744073709551615,"input":1200,"model":"claude-sonnet-4-6","output":350,"timestamp":"2025-03-01T08:05:09Z","type":"token_usage"})",
       R"(TokenUsage { agent_id: "a1", input: 1200, output: 350, cache_read: 0, cache_write: 18446744073709551615, model: "claude-sonnet-4-6", timestamp: 2025-03-01T08:05:09Z })"},
      {"context_pressure", ContextPressure{"a1", 0.85, 1e-5, at()},
       R"({"type":"context_pressure","agent_id":"a1","current_ratio":0.85,"trend":0.00001,"timestamp":"2025-03-01T08:05:09Z"})",
       R"({"agent_id":"a1","current_ratio":0.85,"timestamp":"2025-03-01T08:05:09Z","trend":0.00001,"type":"context_pressure"})",
       R"(ContextPressure { agent_id: "a1", current_ratio: 0.85, trend: 1e-5, timestamp: 2025-03-01T08:05:09Z })"},
      {"state_transition", StateTransition{"a1", "plan", "act", "ready", at()},
       R"({"type":"state_transition","agent_id":"a1","from":"plan","to":"act","condition":"ready","timestamp":"2025-03-01T08:05:09Z"})",
       R"({"agent_id":"a1","condition":"ready","from":"plan","timestamp":"2025-03-01T08:05:09Z","to":"act","type":"state_transition"})",
       R"(StateTransition { agent_id: "a1", from: "plan", to: "act", condition: "ready", timestamp: 2025-03-01T08:05:09Z })"},
      {"output_delta", OutputDelta{"a1", "par", at()},
       R"({"type":"output_delta","agent_id":"a1","text":"par","timestamp":"2025-03-01T08:05:09Z"})",
       R"({"agent_id":"a1","text":"par","timestamp":"2025-03-01T08:05:09Z","type":"output_delta"})",
       R"(OutputDelta { agent_id: "a1", text: "par", timestamp: 2025-03-01T08:05:09Z })"},
      {"output_complete", OutputComplete{"a1", "final", at()},
       R"({"type":"output_complete","agent_id":"a1","content":"final","timestamp":"2025-03-01T08:05:09Z"})",
       R"({"agent_id":"a1","content":"final","timestamp":"2025-03-01T08:05:09Z","type":"output_complete"})",
       R"(OutputComplete { agent_id: "a1", content: "final", timestamp: 2025-03-01T08:05:09Z })"},
  };
}

}  // namespace morva::samples
