/*
 * Tests AgentEvent::from_json. Events in object form and in array form (tag first, then the fields
 * in declaration order) must read to the expected values. Refused input must give, word for word,
 * the message of the first fault found. Every variant must need its timestamp. Each shared sample
 * must read back equal to itself from its to_json value, from its parsed to_text output and from
 * an array form built out of its golden text.
 */
#include <gtest/gtest.h>

#include <string>

#include "event_samples.h"
#include "morva/model/agent_event.h"
#include "morva/model/json.h"

namespace morva {
namespace {

// These are the 17 tags in the order an unknown-variant message lists them. Messages are compared
// whole, so this text must match character for character.
const std::string kTagList =
    "`started`, `completed`, `failed`, `forked`, `thinking_start`, `thinking_delta`, "
    "`thinking_end`, `tool_call_start`, `tool_call_end`, `tool_call_cached`, `message_sent`, "
    "`message_received`, `token_usage`, `context_pressure`, `state_transition`, "
    "`output_delta`, `output_complete`";

// This is the instant every accepted fixture's time stamp denotes, 10:00:00 UTC, optionally with
// nanoseconds.
Timestamp ten(std::uint32_t nanos = 0) { return Timestamp::from_civil(2024, 5, 1, 10, 0, 0, nanos); }

// A fixture that is not JSON fails the test here. It still returns a null Json so the case loop
// can go on.
Json parse(const std::string& text) {
  std::optional<Json> value = parse_json(text);
  EXPECT_TRUE(value) << "fixture is not JSON: " << text;
  return value ? *value : Json();
}

// Unknown members are skipped whatever their kind, and keys are case-sensitive, so "Agent_id"
// counts as unknown. "12:00:00+02:00" with a blank in place of the T reads as 10:00 UTC. Fraction
// digits past the ninth are dropped, so .123456789123 gives 123456789 ns. 18446744073709551615,
// the largest u64, is accepted. Integers are accepted where a real is expected, as 1 and -2 show.
TEST(AgentEventReader, ReadsBothForms) {
  struct Case {
    const char* name;
    std::string json;
    AgentEvent expected;
  } cases[] = {
      {"object", R"({"type":"thinking_start","agent_id":"a","timestamp":"2024-05-01T10:00:00Z"})",
       events::ThinkingStart{"a", ten()}},
      {"unknown member skipped whatever its kind",
       R"({"type":"thinking_start","agent_id":"a","timestamp":"2024-05-01T10:00:00Z","note":[1,2],"Agent_id":7})",
       events::ThinkingStart{"a", ten()}},
      {"field of another variant skipped",
       R"({"type":"thinking_start","agent_id":"a","timestamp":"2024-05-01T10:00:00Z","tool":5})",
       events::ThinkingStart{"a", ten()}},
      {"array", R"(["thinking_start","a","2024-05-01T10:00:00Z"])", events::ThinkingStart{"a", ten()}},
      {"lenient time stamp with offset",
       R"({"type":"completed","agent_id":"a","summary":"","timestamp":"2024-05-01 12:00:00+02:00"})",
       events::Completed{"a", "", ten()}},
      {"fraction beyond nanoseconds",
       R"({"type":"completed","agent_id":"a","summary":"s","timestamp":"2024-05-01T10:00:00.123456789123Z"})",
       events::Completed{"a", "s", ten(123'456'789)}},
      {"largest counter, integer real",
       R"(["token_usage","a",18446744073709551615,0,1,2,"m","2024-05-01T10:00:00Z"])",
       events::TokenUsage{"a", 18446744073709551615ull, 0, 1, 2, "m", ten()}},
      {"integers read as reals",
       R"({"type":"context_pressure","agent_id":"a","current_ratio":1,"trend":-2,"timestamp":"2024-05-01T10:00:00Z"})",
       events::ContextPressure{"a", 1.0, -2.0, ten()}},
      {"args may be any value", R"(["tool_call_start","a","t",[1,{"b":null}],"2024-05-01T10:00:00Z"])",
       events::ToolCallStart{"a", "t", Json::parse(R"([1,{"b":null}])"), ten()}},
      {"args null", R"(["tool_call_start","a","t",null,"2024-05-01T10:00:00Z"])",
       events::ToolCallStart{"a", "t", Json(nullptr), ten()}},
      {"nested records in array form",
       R"(["tool_call_end","a","t",["out",true,5,6],"2024-05-01T10:00:00Z"])",
       events::ToolCallEnd{"a", "t", ToolResult{"out", true, 5, 6}, ten()}},
      {"content in array form, numeric tag",
       R"({"type":"message_received","from":"x","to":"y","content":[1,"grep",{"q":1}],"timestamp":"2024-05-01T10:00:00Z"})",
       events::MessageReceived{"x", "y", MessageContent{content::ToolCall{"grep", Json{{"q", 1}}}}, ten()}},
      {"empty recipient list", R"(["message_sent","x",[],{"type":"text","text":""},"2024-05-01T10:00:00Z"])",
       events::MessageSent{"x", {}, MessageContent{content::Text{""}}, ten()}},
      {"escaped texts", R"(["output_delta","a","q\" b\\ n\n \u00e9 \u4e2d","2024-05-01T10:00:00Z"])",
       events::OutputDelta{"a", "q\" b\\ n\n \xC3\xA9 \xE4\xB8\xAD", ten()}},
  };
  // A failed read has no value to compare, so ASSERT stops at that case. On a mismatch the debug
  // text of what was read is printed.
  for (const auto& c : cases) {
    Result<AgentEvent> event = AgentEvent::from_json(parse(c.json));
    ASSERT_TRUE(event) << c.name << ": " << event.error();
    EXPECT_EQ(*event, c.expected) << c.name << ": " << event->debug_text();
  }
}

TEST(AgentEventReader, RefusesWithTheFirstFaultsMessage) {
  struct Case {
    const char* name;
    std::string json;
    std::string message;
  } cases[] = {
      // Kind of input.
      {"null", "null", "invalid type: null, expected internally tagged enum AgentEvent"},
      {"boolean", "true", "invalid type: boolean `true`, expected internally tagged enum AgentEvent"},
      {"integer", "5", "invalid type: integer `5`, expected internally tagged enum AgentEvent"},
      {"real", "5.0", "invalid type: floating point `5.0`, expected internally tagged enum AgentEvent"},
      {"string", R"("x")", "invalid type: string \"x\", expected internally tagged enum AgentEvent"},
      // Tag.
      {"no type", R"({"agent_id":"a"})", "missing field `type`"},
      {"empty array", "[]", "missing field `type`"},
      {"empty object", "{}", "missing field `type`"},
      {"Type is an ordinary member", R"({"Type":"started"})", "missing field `type`"},
      {"numeric tag", R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {"numeric tag in array", R"([0,"a","t","2024-05-01T10:00:00Z"])",
       "invalid type: integer `0`, expected variant identifier"},
      {"null tag", R"({"type":null})", "invalid type: null, expected variant identifier"},
      {"tag in another case", R"({"type":"Started","agent_id":"a"})",
       "unknown variant `Started`, expected one of " + kTagList},
      {"tag with blank", R"({"type":" started"})",
       "unknown variant ` started`, expected one of " + kTagList},
      {"tag checked before fields", R"({"type":"nope","agent_id":7})",
       "unknown variant `nope`, expected one of " + kTagList},
      // Field values, in key order.
      {"bad value before missing field", R"({"type":"failed","agent_id":7})",
       "invalid type: integer `7`, expected a string"},
      {"first bad key decides", R"({"type":"started","agent_id":1,"task":"t","timestamp":5})",
       "invalid type: integer `1`, expected a string"},
      {"time stamp not a string",
       R"({"type":"started","agent_id":"a","task":"t","timestamp":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"time stamp without offset",
       R"({"type":"started","agent_id":"a","task":"t","timestamp":"2024-05-01T10:00:00"})",
       "premature end of input"},
      {"impossible date", R"({"type":"started","agent_id":"a","task":"t","timestamp":"2024-02-30T10:00:00Z"})",
       "input is out of range"},
      {"trailing text after time stamp",
       R"({"type":"started","agent_id":"a","task":"t","timestamp":"2024-05-01T10:00:00Z extra"})",
       "trailing input"},
      {"negative counter", R"(["token_usage","a",-1,0,0,0,"m","2024-05-01T10:00:00Z"])",
       "invalid value: integer `-1`, expected u64"},
      {"whole real counter", R"(["token_usage","a",1.0,0,0,0,"m","2024-05-01T10:00:00Z"])",
       "invalid type: floating point `1.0`, expected u64"},
      {"counter beyond 64 bits", R"(["token_usage","a",18446744073709551616,0,0,0,"m","2024-05-01T10:00:00Z"])",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"string counter", R"(["token_usage","a","5",0,0,0,"m","2024-05-01T10:00:00Z"])",
       "invalid type: string \"5\", expected u64"},
      {"null real (written from NaN)",
       R"({"type":"context_pressure","agent_id":"a","current_ratio":null,"trend":0.1,"timestamp":"2024-05-01T10:00:00Z"})",
       "invalid type: null, expected f64"},
      {"string real", R"(["context_pressure","a","0.5",0.1,"2024-05-01T10:00:00Z"])",
       "invalid type: string \"0.5\", expected f64"},
      {"recipients not a list", R"(["message_sent","x","y",{"type":"text","text":""},"2024-05-01T10:00:00Z"])",
       "invalid type: string \"y\", expected a sequence"},
      {"bad recipient", R"(["message_sent","x",["y",2],{"type":"text","text":""},"2024-05-01T10:00:00Z"])",
       "invalid type: integer `2`, expected a string"},
      {"content error passes through",
       R"({"type":"message_sent","from":"x","to":[],"content":7,"timestamp":"2024-05-01T10:00:00Z"})",
       "invalid type: integer `7`, expected internally tagged enum MessageContent"},
      {"result error passes through",
       R"({"type":"tool_call_end","agent_id":"a","tool":"t","result":{},"timestamp":"2024-05-01T10:00:00Z"})",
       "missing field `content`"},
      {"quoted form in messages", R"(["started","a\u0007\u00a0\"",1,"x"])",
       "invalid type: integer `1`, expected a string"},
      {"text rendered in quoted form", R"(["token_usage","a","\u001b'\u00e9",0,0,0,"m","x"])",
       "invalid type: string \"\\u{1b}'\xC3\xA9\", expected u64"},
      // Missing fields, in declaration order.
      {"missing agent_id", R"({"type":"failed","error":"e","timestamp":"2024-05-01T10:00:00Z"})",
       "missing field `agent_id`"},
      {"misspelt key ignored", R"({"type":"failed","Agent_id":"a","error":"e","timestamp":"2024-05-01T10:00:00Z"})",
       "missing field `agent_id`"},
      {"declaration order, not key order", R"({"type":"forked","timestamp":"2024-05-01T10:00:00Z"})",
       "missing field `parent_id`"},
      {"missing args", R"({"type":"tool_call_start","agent_id":"a","tool":"t","timestamp":"2024-05-01T10:00:00Z"})",
       "missing field `args`"},
      // Array lengths: counts exclude the tag.
      {"short array", R"(["thinking_start","a"])",
       "invalid length 1, expected struct variant AgentEvent::ThinkingStart with 2 elements"},
      {"tag only", R"(["token_usage"])",
       "invalid length 0, expected struct variant AgentEvent::TokenUsage with 7 elements"},
      {"bad element before the shortage", R"(["started",1])", "invalid type: integer `1`, expected a string"},
      {"long array", R"(["thinking_start","a","2024-05-01T10:00:00Z",null])",
       "invalid length 3, expected 2 elements in sequence"},
      {"surplus checked after the fields", R"(["thinking_start","a","bad",null])",
       "input contains invalid characters"},
  };
  // The text streamed after ASSERT_FALSE is only evaluated when the assertion fails. That is
  // exactly when event holds a value whose debug text can be printed.
  for (const auto& c : cases) {
    Result<AgentEvent> event = AgentEvent::from_json(parse(c.json));
    ASSERT_FALSE(event) << c.name << " read as " << event->debug_text();
    EXPECT_EQ(event.error(), c.message) << c.name;
  }
}

// The timestamp member is removed from each sample's value. Every variant must then fail with the
// same missing-field message.
TEST(AgentEventReader, EveryVariantNeedsItsTimestamp) {
  for (const auto& s : samples::event_samples()) {
    Json value = *s.event.to_json();
    value.erase("timestamp");
    Result<AgentEvent> event = AgentEvent::from_json(value);
    ASSERT_FALSE(event) << s.name;
    EXPECT_EQ(event.error(), "missing field `timestamp`") << s.name;
  }
}

// The array form of an event: its members in text-form order (tag first,
// then the fields in declaration order), as values.
Json array_form(const std::string& text) {
  Json array = Json::array();
  // ordered_json keeps members in the order of the golden text. The array form depends on that
  // order: tag, then fields in declaration order.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
  for (const auto& member : ordered.items()) {
    // Test-only conversion; the reader compares values, not number texts.
    array.push_back(Json::parse(member.value().dump()));
  }
  return array;
}

// Three paths must each give back the sample: the Json value from to_json, the text from to_text
// parsed again, and the array form built from the golden text.
TEST(AgentEventReader, SamplesRoundTripThroughEveryForm) {
  for (const auto& s : samples::event_samples()) {
    SCOPED_TRACE(s.name);
    Result<Json> value = s.event.to_json();
    ASSERT_TRUE(value);
    Result<AgentEvent> from_value = AgentEvent::from_json(*value);
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, s.event);

    std::optional<Json> parsed = parse_json(s.event.to_text());
    ASSERT_TRUE(parsed);
    Result<AgentEvent> from_text = AgentEvent::from_json(*parsed);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, s.event);

    // The array is built from the golden text and not from the writer's output. This checks that
    // the array reading agrees with the documented member order.
    Json array = array_form(s.text);
    Result<AgentEvent> from_array = AgentEvent::from_json(array);
    ASSERT_TRUE(from_array) << to_json_compact(array) << ": " << from_array.error();
    EXPECT_EQ(*from_array, s.event);
  }
}

}  // namespace
}  // namespace morva
