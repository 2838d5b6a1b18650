/*
 * Tests the AgentEvent writers against golden sample texts. write_json, to_text, to_json and
 * debug_text must agree for each of the 17 variants. Non-finite reals are written as null while
 * the write still succeeds. Empty and null members keep their shape. Structured content that
 * cannot be written fails both writers with the same message, and to_text then gives an empty
 * string. A clone must stay unchanged when its source is reassigned.
 */
#include "morva/model/agent_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "event_samples.h"
#include "morva/model/json.h"

namespace morva {
namespace {

using samples::at;

// Each sample's tag must equal its name. Collecting the tags in a set and counting 17 shows the
// samples cover 17 distinct variants.
TEST(AgentEventWriters, GoldenTextsForEveryVariant) {
  std::set<std::string> tags;
  for (const auto& s : samples::event_samples()) {
    SCOPED_TRACE(s.name);
    tags.insert(std::string(s.event.tag()));
    EXPECT_EQ(s.event.tag(), s.name);

    std::string text;
    ASSERT_TRUE(s.event.write_json(text));
    EXPECT_EQ(text, s.text);
    EXPECT_EQ(s.event.to_text(), s.text);

    Result<Json> value = s.event.to_json();
    ASSERT_TRUE(value);
    EXPECT_EQ(to_json_compact(*value), s.value);

    // Both writers describe the same object.
    std::optional<Json> reparsed = parse_json(text);
    ASSERT_TRUE(reparsed);
    // This compares Json values, so it does not depend on how either text orders or spaces its
    // members.
    EXPECT_EQ(*reparsed, *value);

    EXPECT_EQ(s.event.debug_text(), s.debug);
  }
  EXPECT_EQ(tags.size(), 17u);
}

// The accessor's formatted time must equal the timestamp member of each golden text.
TEST(AgentEventWriters, TimestampAccessorGivesTheLastField) {
  for (const auto& s : samples::event_samples()) {
    std::optional<Json> value = parse_json(s.text);
    ASSERT_TRUE(value) << s.name;
    EXPECT_EQ(event_time_text(s.event.timestamp()), (*value)["timestamp"]) << s.name;
  }
}

// NaN and infinities have no JSON number form, so both writers emit null and the write reports
// success. The debug text still shows NaN and -inf. Because null is then refused where a real is
// expected, such an event does not read back.
TEST(AgentEventWriters, NonFiniteRealsAreWrittenAsNullAndTheWriteSucceeds) {
  AgentEvent event = events::ContextPressure{"a", std::nan(""),
                                             -std::numeric_limits<double>::infinity(), at()};
  EXPECT_EQ(event.to_text(),
            R"({"type":"context_pressure","agent_id":"a","current_ratio":null,"trend":null,"timestamp":"2025-03-01T08:05:09Z"})");
  Result<Json> value = event.to_json();
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)["current_ratio"].is_null());
  EXPECT_TRUE((*value)["trend"].is_null());
  EXPECT_EQ(event.debug_text(),
            R"(ContextPressure { agent_id: "a", current_ratio: NaN, trend: -inf, timestamp: 2025-03-01T08:05:09Z })");
}

TEST(AgentEventWriters, EmptyAndNullMembersKeepTheirShape) {
  struct Case {
    const char* name;
    AgentEvent event;
    const char* text;
    const char* debug;
  } cases[] = {
      {"no recipients", events::MessageSent{"u", {}, MessageContent{content::Text{""}}, at()},
       R"({"type":"message_sent","from":"u","to":[],"content":{"type":"text","text":""},"timestamp":"2025-03-01T08:05:09Z"})",
       R"(MessageSent { from: "u", to: [], content: Text(""), timestamp: 2025-03-01T08:05:09Z })"},
      {"null args", events::ToolCallStart{"a", "t", Json(nullptr), at()},
       R"({"type":"tool_call_start","agent_id":"a","tool":"t","args":null,"timestamp":"2025-03-01T08:05:09Z"})",
       R"(ToolCallStart { agent_id: "a", tool: "t", args: Null, timestamp: 2025-03-01T08:05:09Z })"},
      {"empty args", events::ToolCallStart{"a", "t", Json::object(), at()},
       R"({"type":"tool_call_start","agent_id":"a","tool":"t","args":{},"timestamp":"2025-03-01T08:05:09Z"})",
       R"(ToolCallStart { agent_id: "a", tool: "t", args: Object {}, timestamp: 2025-03-01T08:05:09Z })"},
      {"nested args",
       events::ToolCallStart{"a", "t", Json::parse(R"({"b":[1,2.5,{"z":null,"a":true}],"a":"x"})"), at()},
       R"({"type":"tool_call_start","agent_id":"a","tool":"t","args":{"a":"x","b":[1,2.5,{"a":true,"z":null}]},"timestamp":"2025-03-01T08:05:09Z"})",
       R"(ToolCallStart { agent_id: "a", tool: "t", args: Object {"a": String("x"), "b": Array [Number(1), Number(2.5), Object {"a": Bool(true), "z": Null}]}, timestamp: 2025-03-01T08:05:09Z })"},
      {"thinking start has three members", events::ThinkingStart{"", at()},
       R"({"type":"thinking_start","agent_id":"","timestamp":"2025-03-01T08:05:09Z"})",
       R"(ThinkingStart { agent_id: "", timestamp: 2025-03-01T08:05:09Z })"},
      {"control characters", events::OutputDelta{"a", std::string("\x1b[0m\x08\x7f\"", 7), at()},
       R"({"type":"output_delta","agent_id":"a","text":"\u001b[0m\b)" "\x7f" R"(\"","timestamp":"2025-03-01T08:05:09Z"})",
       R"(OutputDelta { agent_id: "a", text: "\u{1b}[0m\u{8}\u{7f}\"", timestamp: 2025-03-01T08:05:09Z })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.to_text(), c.text) << c.name;
    EXPECT_EQ(c.event.debug_text(), c.debug) << c.name;
    Result<Json> value = c.event.to_json();
    ASSERT_TRUE(value) << c.name;
    // The to_json value must equal the golden text parsed, so the text writer and the value writer
    // describe the same object.
    EXPECT_EQ(*value, Json::parse(c.text)) << c.name;
  }
}

// Structured content holding an integer of either sign, a real, a string, a boolean or an array
// cannot be written. Each case must fail to_json and write_json with the same message, for both
// message variants.
TEST(AgentEventWriters, UnwritableContentFailsBothWritersWithTheContentError) {
  struct Case {
    Json held;
    const char* message;
  } cases[] = {
      {Json(3), "cannot serialize tagged newtype variant MessageContent::Structured containing an integer"},
      {Json(-3), "cannot serialize tagged newtype variant MessageContent::Structured containing an integer"},
      {Json(3.5), "cannot serialize tagged newtype variant MessageContent::Structured containing a float"},
      {Json("s"), "cannot serialize tagged newtype variant MessageContent::Structured containing a string"},
      {Json(true), "cannot serialize tagged newtype variant MessageContent::Structured containing a boolean"},
      {Json::array(), "cannot serialize tagged newtype variant MessageContent::Structured containing a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    MessageContent content{content::Structured{c.held}};
    for (const AgentEvent& event :
         {AgentEvent(events::MessageSent{"u", {"a"}, content, at()}),
          AgentEvent(events::MessageReceived{"u", "a", content, at()})}) {
      Result<Json> value = event.to_json();
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), c.message);
      std::string text;
      Status status = event.write_json(text);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.message);
      // On failure to_text yields an empty string rather than partial text.
      EXPECT_EQ(event.to_text(), "");
    }
  }
}

// The deeply nested args give the clone something to copy. Reassigning the source must leave the
// copy's text and debug text exactly as recorded before.
TEST(AgentEventCopies, CloneIsEqualAndIndependent) {
  AgentEvent source = events::ToolCallStart{
      "a", "t", Json::parse(R"({"deep":{"list":[1,[2,{"x":"y"}]]}})"), at(7)};
  AgentEvent copy = source.clone();
  EXPECT_EQ(copy, source);
  const std::string text = source.to_text();
  const std::string debug = source.debug_text();
  source = events::Completed{"other", "", at()};
  EXPECT_EQ(copy.to_text(), text);
  EXPECT_EQ(copy.debug_text(), debug);
}

}  // namespace
}  // namespace morva
