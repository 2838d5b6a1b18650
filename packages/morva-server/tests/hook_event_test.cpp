// Conversion of hook events: golden documents as the hook scripts post them,
// then the edge cases of the reading rules, table by table.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ingest/envelope.h"
#include "ingest/hook_event.h"
#include "morva/model/unicode.h"

namespace morva::server {
namespace {

// A fixed instant of 1'700'000'000 seconds and 123 ms. Because every conversion here reads the
// clock through kFixedNow, any event whose own time is missing or out of range carries exactly
// this instant.
const Timestamp kNow{1'700'000'000, 123'000'000};
const NowSource kFixedNow = [] { return kNow; };

// Reads the whole file as bytes; binary mode keeps line endings unchanged, so the comparison with
// an .event file is byte for byte. A file that cannot be opened reads as "".
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A body that fails to parse fails the current test and shows its text. The default Json is then
// used so the remaining cases still run.
Json doc(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

// The event's text form, or "" for no event.
std::string convert(std::string_view hook, const Json& payload, std::string_view tool = "",
                    std::uint64_t millis = 0) {
  // The agent id is always "agent-1", which is why every expected text below names it. The default
  // millis of 0 means no time was given, so the event is stamped with kNow.
  auto event = hook_to_agent_event(hook, "agent-1", tool, payload, millis, kFixedNow);
  return event ? event->to_text() : std::string();
}

// Each .json fixture is an envelope as a hook script posts it. The file of the same stem with an
// .event suffix holds the expected text form, or nothing when no event should result.
TEST(HookEvent, GoldenDocumentsAsTheScriptsPostThem) {
  const std::filesystem::path dir = MORVA_HOOK_FIXTURES;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The .event files and anything else in the folder are skipped, so each fixture pair is
    // visited once.
    if (entry.path().extension() != ".json") continue;
    ++seen;
    const std::string name = entry.path().stem().string();
    const HookEnvelope envelope = read_hook_envelope(doc(read_file(entry.path())));
    auto expected = read_file(dir / (name + ".event"));
    // Only one trailing newline is dropped, so a fixture saved with a final newline still matches
    // the event text.
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    // Unlike convert, this passes the envelope's own agent, tool and time, so the fixtures
    // exercise those fields too.
    auto event = hook_to_agent_event(envelope.hook_name, envelope.agent_id, envelope.tool_name, envelope.payload,
                                     envelope.timestamp_ms, kFixedNow);
    EXPECT_EQ(event ? event->to_text() : std::string(), expected) << name;
  }
  // The count is pinned so that a missing, renamed or unreadable fixture fails the test. An empty
  // folder would otherwise pass, because the loop would simply not run.
  EXPECT_EQ(seen, 16);
}

TEST(HookEvent, EdgeCasesOfTheReadingRules) {
  // Every expected text below ends with this tail. convert passes millis 0, which becomes kNow,
  // and this is kNow's text form followed by the closing brace.
  const std::string at = "\"timestamp\":\"2023-11-14T22:13:20.123Z\"}";
  struct Case {
    const char* name;
    const char* hook;
    const char* payload;
    const char* tool;
    std::string expected;  // text form up to the time stamp; "" for no event
  } const cases[] = {
      {"lower-case stop is an unknown hook", "stop", R"({"summary":"s"})", "",
       R"({"type":"output_delta","agent_id":"agent-1","text":"[stop] s",)"},
      {"lower-case pretooluse", "pretooluse", R"({"description":"d"})", "",
       R"({"type":"output_delta","agent_id":"agent-1","text":"[pretooluse] d",)"},
      {"summary null hides description", "Other", R"({"summary":null,"description":"d"})", "",
       R"({"type":"output_delta","agent_id":"agent-1","text":"[Other] ",)"},
      {"tool input absent", "PreToolUse", R"({})", "Bash",
       R"({"type":"tool_call_start","agent_id":"agent-1","tool":"Bash","args":{},)"},
      {"tool input null", "PreToolUse", R"({"tool_input":null})", "Bash",
       R"({"type":"tool_call_start","agent_id":"agent-1","tool":"Bash","args":null,)"},
      {"tool input a list", "PreToolUse", R"({"tool_input":[1,"a"]})", "X",
       R"({"type":"tool_call_start","agent_id":"agent-1","tool":"X","args":[1,"a"],)"},
      {"write without file path", "PostToolUse", R"({"tool_input":{}})", "Write",
       R"({"type":"tool_call_end","agent_id":"agent-1","tool":"Write","result":{"content":"Modified ","is_error":false,"duration_ms":0,"token_count":0},)"},
      {"empty tool name is not looked up", "PostToolUse", R"({"tool_name":"Read"})", "",
       R"({"type":"tool_call_end","agent_id":"agent-1","tool":"","result":{"content":" called","is_error":false,"duration_ms":0,"token_count":0},)"},
      {"read with response", "PostToolUse", R"({"tool_input":{"file_path":"a.txt"},"tool_response":"ok"})", "Read",
       R"({"type":"tool_call_end","agent_id":"agent-1","tool":"Read","result":{"content":"Read a.txt\nResult: ok","is_error":false,"duration_ms":0,"token_count":0},)"},
      {"read with empty response", "PostToolUse", R"({"tool_input":{"file_path":"a.txt"},"tool_response":""})", "Read",
       R"({"type":"tool_call_end","agent_id":"agent-1","tool":"Read","result":{"content":"Read a.txt","is_error":false,"duration_ms":0,"token_count":0},)"},
      {"grep and a tool input that is no object", "PostToolUse", R"({"tool_input":"x","tool_response":5})", "Grep",
       R"({"type":"tool_call_end","agent_id":"agent-1","tool":"Grep","result":{"content":"Searched: ","is_error":false,"duration_ms":0,"token_count":0},)"},
      {"usage input 0 wins over output", "PostToolUse", R"({"usage":{"input_tokens":0,"output_tokens":40}})", "T",
       R"({"type":"tool_call_end","agent_id":"agent-1","tool":"T","result":{"content":"T called","is_error":false,"duration_ms":0,"token_count":0},)"},
      {"usage input 1.5 falls back to output", "PostToolUse",
       R"({"usage":{"input_tokens":1.5,"output_tokens":40},"duration_ms":-5,"is_error":"true"})", "T",
       R"({"type":"tool_call_end","agent_id":"agent-1","tool":"T","result":{"content":"T called","is_error":false,"duration_ms":0,"token_count":40},)"},
      {"usage not an object", "PostToolUse", R"({"usage":[1],"duration_ms":7,"is_error":true})", "T",
       R"({"type":"tool_call_end","agent_id":"agent-1","tool":"T","result":{"content":"T called","is_error":true,"duration_ms":7,"token_count":0},)"},
      {"failure without error", "PostToolUseFailure", R"({"duration_ms":5.0})", "T",
       R"({"type":"tool_call_end","agent_id":"agent-1","tool":"T","result":{"content":"tool failed","is_error":true,"duration_ms":0,"token_count":0},)"},
      {"ratio integer 1", "PreCompact", R"({"context_ratio":1})", "",
       R"({"type":"context_pressure","agent_id":"agent-1","current_ratio":1.0,"trend":0.05,)"},
      {"ratio as text", "PreCompact", R"({"context_ratio":"0.9"})", "",
       R"({"type":"context_pressure","agent_id":"agent-1","current_ratio":0.85,"trend":0.05,)"},
      {"ratio negative", "PreCompact", R"({"context_ratio":-0.5})", "",
       R"({"type":"context_pressure","agent_id":"agent-1","current_ratio":-0.5,"trend":0.05,)"},
      {"message null hides notification", "Notification", R"({"message":null,"notification":"n"})", "", ""},
      {"notification alone", "Notification", R"({"notification":"n"})", "",
       R"({"type":"output_delta","agent_id":"agent-1","text":"n",)"},
      {"empty message", "Notification", R"({"message":""})", "", ""},
      {"notification payload no object", "Notification", R"("message")", "", ""},
      {"prompt 42 hides text", "UserPromptSubmit", R"({"prompt":42,"text":"t"})", "",
       R"({"type":"message_sent","from":"user","to":["agent-1"],"content":{"type":"text","text":""},)"},
      {"text when no prompt", "UserPromptSubmit", R"({"text":"t"})", "",
       R"({"type":"message_sent","from":"user","to":["agent-1"],"content":{"type":"text","text":"t"},)"},
      {"subagent start without id", "SubagentStart", R"({})", "",
       R"({"type":"forked","parent_id":"agent-1","child_id":"agent-1","task":"subagent task",)"},
      {"subagent start with both", "SubagentStart", R"({"subagent_id":"c","subagent_name":"explorer"})", "",
       R"({"type":"forked","parent_id":"agent-1","child_id":"c","task":"explorer",)"},
      {"stop failure without error", "StopFailure", R"({"error":{"code":1}})", "",
       R"({"type":"failed","agent_id":"agent-1","error":"unknown error",)"},
      {"session start with empty prompt", "SessionStart", R"({"prompt":""})", "",
       R"({"type":"started","agent_id":"agent-1","task":"",)"},
      {"payload not an object", "SessionStart", R"([{"prompt":"p"}])", "",
       R"x({"type":"started","agent_id":"agent-1","task":"(session started)",)x"},
  };
  // Each case stores its text only up to the time stamp, and the shared tail is added here. An
  // empty expectation stays "" and means no event. For example, "empty message" with a
  // Notification hook must yield nothing.
  for (const Case& c : cases) {
    const std::string got = convert(c.hook, doc(c.payload), c.tool);
    EXPECT_EQ(got, c.expected.empty() ? std::string() : c.expected + at) << c.name;
  }
}

// A shell command shown in a tool result is cut at 100 bytes. The cut moves back to the start of
// any character that would be split, and the tool's response is kept whole.
TEST(HookEvent, CommandsAreCutAtOneHundredBytesOnACharacterBoundary) {
  const std::string ascii(150, 'x');
  // 99 ASCII bytes, then a three-byte character spanning bytes 100..102.
  const std::string multibyte = std::string(99, 'y') + "\xE2\x82\xAC" + "tail";
  const std::string exact(100, 'z');
  struct Case {
    const char* name;
    std::string command;
    const char* tool;
    std::string shown;
  } const cases[] = {
      {"150 ASCII characters", ascii, "Bash", std::string(100, 'x')},
      {"a character across byte 100", multibyte, "PowerShell", std::string(99, 'y')},
      {"exactly 100 bytes", exact, "Bash", exact},
      {"short", "ls", "Bash", "ls"},
  };
  // Bash and PowerShell share the "Command:" form. In every case the response is the full uncut
  // command, so only the text before "\nResult:" shows the cut.
  for (const Case& c : cases) {
    Json payload = Json::object();
    payload["tool_input"] = Json::object({{"command", c.command}});
    payload["tool_response"] = c.command;  // the response is never cut
    auto event = hook_to_agent_event("PostToolUse", "a", c.tool, payload, 0, kFixedNow);
    ASSERT_TRUE(event.has_value()) << c.name;
    const auto* end = event->get_if<events::ToolCallEnd>();
    ASSERT_NE(end, nullptr) << c.name;
    // A trace of the multibyte case: cutting at 100 bytes would keep only the first of the three
    // bytes, so 99 bytes are kept and the whole character and "tail" are dropped. Exactly 100
    // bytes are kept whole.
    EXPECT_EQ(end->result.content, "Command: " + c.shown + "\nResult: " + c.command) << c.name;
    // This guards against the cut leaving a partial byte sequence in the content.
    EXPECT_TRUE(is_valid_utf8(end->result.content)) << c.name;
  }
}

// Event times are milliseconds since the Unix epoch, read as UTC. Zero, or any value past
// kLastEventMillis, falls back to the clock.
TEST(HookEvent, MillisecondsBecomeUtcAndOutOfRangeMeansNow) {
  struct Case {
    std::uint64_t millis;
    Timestamp expected;
  } const cases[] = {
      {0, kNow},
      {1, Timestamp{0, 1'000'000}},
      {1'767'323'045'678, Timestamp::from_civil(2026, 1, 2, 3, 4, 5, 678'000'000)},
      {kLastEventMillis, Timestamp::from_civil(262142, 12, 31, 23, 59, 59, 999'000'000)},
      {kLastEventMillis + 1, kNow},
      {UINT64_MAX / 2 + 1, kNow},  // 2^63: a signed conversion would turn negative
      {UINT64_MAX, kNow},
  };
  // Each value is checked directly and again through a Stop event, so the hook path is held to the
  // same rule. For example, kLastEventMillis + 1 gives kNow both times.
  for (const Case& c : cases) {
    EXPECT_EQ(event_time_from_millis(c.millis, kFixedNow), c.expected) << c.millis;
    auto event = hook_to_agent_event("Stop", "a", "", Json::object(), c.millis, kFixedNow);
    EXPECT_EQ(event->timestamp(), c.expected) << c.millis;
  }
  // kLastEventMillis is the last millisecond of year 262142. A year beyond four digits is written
  // with a leading '+'.
  EXPECT_EQ(event_time_text(event_time_from_millis(kLastEventMillis, kFixedNow)), "+262142-12-31T23:59:59.999Z");
}

// Each envelope key is read on its own. A key of the wrong type, or a body that is not an object,
// keeps that field's default instead of rejecting the whole body.
TEST(HookEnvelope, KeysReadOneByOneWithDefaults) {
  struct Case {
    const char* name;
    const char* body;
    HookEnvelope expected;
  };
  // Builds an envelope from the defaults with only the given fields changed, so each case states
  // just what differs.
  auto with = [](auto change) {
    HookEnvelope e;
    change(e);
    return e;
  };
  // The timestamp must be a non-negative integer literal: 1.5, "1", -1 and even 1e3 keep the
  // default, while UINT64_MAX is kept. A flag counts only when it is the JSON value true, so "yes"
  // is ignored. Empty texts replace the defaults, so the defaults are not empty.
  const Case cases[] = {
      {"array body has no keys", "[]", HookEnvelope{}},
      {"empty texts are present", R"({"hookName":"","sessionId":"","agentId":"","agentClass":""})",
       with([](HookEnvelope& e) { e.hook_name = e.session_id = e.agent_id = e.agent_class = ""; })},
      {"tool name of another type", R"({"toolName":5})", HookEnvelope{}},
      {"timestamp 1.5", R"({"timestamp":1.5})", HookEnvelope{}},
      {"timestamp as text", R"({"timestamp":"1"})", HookEnvelope{}},
      {"timestamp negative", R"({"timestamp":-1})", HookEnvelope{}},
      {"timestamp exponent", R"({"timestamp":1e3})", HookEnvelope{}},
      {"timestamp largest", R"({"timestamp":18446744073709551615})",
       with([](HookEnvelope& e) { e.timestamp_ms = UINT64_MAX; })},
      {"flags true", R"({"flags":true})", HookEnvelope{}},
      {"flag as text", R"({"flags":{"startsSession":"yes","stopsSession":true}})",
       with([](HookEnvelope& e) { e.stops_session = true; })},
      {"payload any value", R"({"payload":[1]})", with([](HookEnvelope& e) { e.payload = Json::array({1}); })},
  };
  // Fields are compared one at a time, so a failure shows which field differs as well as the case
  // name.
  for (const Case& c : cases) {
    const HookEnvelope got = read_hook_envelope(doc(c.body));
    EXPECT_EQ(got.hook_name, c.expected.hook_name) << c.name;
    EXPECT_EQ(got.session_id, c.expected.session_id) << c.name;
    EXPECT_EQ(got.agent_id, c.expected.agent_id) << c.name;
    EXPECT_EQ(got.agent_class, c.expected.agent_class) << c.name;
    EXPECT_EQ(got.tool_name, c.expected.tool_name) << c.name;
    EXPECT_EQ(got.timestamp_ms, c.expected.timestamp_ms) << c.name;
    EXPECT_EQ(got.payload, c.expected.payload) << c.name;
    EXPECT_EQ(got.starts_session, c.expected.starts_session) << c.name;
    EXPECT_EQ(got.stops_session, c.expected.stops_session) << c.name;
  }
  // Batch elements: agent "root", no time stamp and no class of their own.
  const HookEnvelope element = read_batch_element(doc(R"({"timestamp":5,"agentClass":"aider"})"));
  // A batch element ignores its own timestamp (5 becomes 0) and its agentClass ("aider" becomes
  // "default"). An element that is not an object still gets a hook name, "unknown".
  EXPECT_EQ(element.agent_id, "root");
  EXPECT_EQ(element.timestamp_ms, 0u);
  EXPECT_EQ(element.agent_class, "default");
  EXPECT_EQ(read_batch_element(doc("5")).hook_name, "unknown");
}

}  // namespace
}  // namespace morva::server
