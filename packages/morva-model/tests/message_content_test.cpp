/*
 * Checks how MessageContent's four variants (text, tool call, task, structured) are written, read
 * and copied. There are three writers: write_json appends text with the "type" tag first, to_json
 * builds a Json value, and fmt_debug appends a debug form. A structured payload is flattened into
 * the tagged object beside the tag. A held value that is neither null nor an object makes both
 * JSON writers fail with one message. from_json reads the object form, with a tag given as a name
 * or an index, and an array form where the tag comes first and fields follow by position. Later
 * tests feed each writer's output back through from_json, and the last one checks that a copy
 * shares no nested data.
 */
#include "morva/model/message_content.h"

#include <gtest/gtest.h>

#include "morva/model/json.h"

namespace morva {
namespace {

// Builders wrap a payload in the matching content:: alternative so each case below reads as one
// call; arguments are taken by value and moved in.
MessageContent text(std::string t) { return MessageContent{content::Text{std::move(t)}}; }
MessageContent tool_call(std::string name, Json args) {
  return MessageContent{content::ToolCall{std::move(name), std::move(args)}};
}
MessageContent task(std::string d) { return MessageContent{content::Task{std::move(d)}}; }
MessageContent structured(Json v) { return MessageContent{content::Structured{std::move(v)}}; }

// fmt_debug appends to its argument, so starting from an empty string yields exactly the debug
// text.
std::string debug_of(const MessageContent& c) {
  std::string out;
  c.fmt_debug(out);
  return out;
}

// Each case pins all three writers for one value. In the write_json text, "type" comes first and
// the variant's members follow. The to_json expectations list keys alphabetically once printed. A
// structured null and an empty object both write only the tag. A held "type" member shows the two
// writers parting ways: the text has the key twice,
// {"type":"structured","description":"d","type":"task"}, while the value keeps one,
// {"description":"d","type":"task"}.
TEST(MessageContentWriters, GoldenForms) {
  struct Case {
    const char* name;
    MessageContent content;
    const char* text;   // write_json
    const char* value;  // to_json printed
    // Expected fmt_debug output, which wraps JSON scalars by kind, e.g. Number(7) or String("d").
    const char* debug;
  } cases[] = {
      {"text", text("hi \"x\""), R"({"type":"text","text":"hi \"x\""})", R"({"text":"hi \"x\"","type":"text"})",
       R"(Text("hi \"x\""))"},
      {"empty text", text(""), R"({"type":"text","text":""})", R"({"text":"","type":"text"})", R"(Text(""))"},
      {"tool call", tool_call("grep", Json{{"file_path", 7}}),
       R"({"type":"tool_call","name":"grep","args":{"file_path":7}})",
       R"({"args":{"file_path":7},"name":"grep","type":"tool_call"})",
       R"(ToolCall { name: "grep", args: Object {"file_path": Number(7)} })"},
      {"tool call null args", tool_call("x", nullptr), R"({"type":"tool_call","name":"x","args":null})",
       R"({"args":null,"name":"x","type":"tool_call"})", R"(ToolCall { name: "x", args: Null })"},
      {"task", task("do"), R"({"type":"task","description":"do"})", R"({"description":"do","type":"task"})",
       R"(Task { description: "do" })"},
      {"structured null", structured(nullptr), R"({"type":"structured"})", R"({"type":"structured"})",
       "Structured(Null)"},
      {"structured empty object", structured(Json::object()), R"({"type":"structured"})",
       R"({"type":"structured"})", "Structured(Object {})"},
      {"structured object", structured(Json{{"z", 1.5}, {"a", Json::array()}}),
       R"({"type":"structured","a":[],"z":1.5})", R"({"a":[],"type":"structured","z":1.5})",
       R"(Structured(Object {"a": Array [], "z": Number(1.5)}))"},
      {"structured holding type", structured(Json{{"type", "task"}, {"description", "d"}}),
       R"({"type":"structured","description":"d","type":"task"})",
       R"({"description":"d","type":"task"})",
       R"(Structured(Object {"description": String("d"), "type": String("task")}))"},
  };
  for (const auto& c : cases) {
    // Starting from "prefix" proves write_json appends after what is already there instead of
    // replacing it.
    std::string out = "prefix";
    // ASSERT stops this test at the first failed write, so the golden text is never compared
    // against a half-built string.
    ASSERT_TRUE(c.content.write_json(out)) << c.name;
    EXPECT_EQ(out, std::string("prefix") + c.text) << c.name;
    Result<Json> value = c.content.to_json();
    ASSERT_TRUE(value) << c.name;
    // The value is compared through its compact print, so key order in the expectation follows
    // that printer and not write_json.
    EXPECT_EQ(to_json_compact(*value), c.value) << c.name;
    EXPECT_EQ(debug_of(c.content), c.debug) << c.name;
  }
}

// A Structured payload that is a number, boolean, string or array cannot be spread into the tagged
// object. Both writers must refuse with the same message naming the kind, write_json must leave
// its output untouched, and the debug form must still print.
TEST(MessageContentWriters, UnwritableHeldValuesAppendNothing) {
  struct Case {
    Json held;
    const char* kind;
    const char* debug;
  } cases[] = {
      {Json(3), "an integer", "Structured(Number(3))"},
      {Json(3.5), "a float", "Structured(Number(3.5))"},
      {Json(false), "a boolean", "Structured(Bool(false))"},
      {Json("s"), "a string", "Structured(String(\"s\"))"},
      {Json::array(), "a sequence", "Structured(Array [])"},
  };
  for (const auto& c : cases) {
    MessageContent content = structured(c.held);
    // The message is a fixed prefix plus the kind word, so each case also checks that the refusal
    // names what was held.
    const std::string message =
        std::string("cannot serialize tagged newtype variant MessageContent::Structured containing ") + c.kind;
    std::string out = "kept";
    Status status = content.write_json(out);
    ASSERT_FALSE(status) << c.kind;
    EXPECT_EQ(status.error(), message);
    // Nothing partial may be appended when writing fails.
    EXPECT_EQ(out, "kept") << c.kind;
    Result<Json> value = content.to_json();
    ASSERT_FALSE(value) << c.kind;
    EXPECT_EQ(value.error(), message);
    EXPECT_EQ(debug_of(content), c.debug) << "debug text never fails";
  }
}

// In object form, a variant's unknown members are ignored, and the tag may be an index: 0 reads as
// text, 1 as tool call, 2 as task. For structured, every member except the tag becomes the held
// object, so a lone tag reads as an empty object. An object whose "type" is "task" reads as Task,
// never as Structured. In array form, the elements after the tag fill the fields in order, and
// structured keeps them as an array, e.g. ["structured",1,"x"] holds [1,"x"].
TEST(MessageContentReader, Accepts) {
  struct Case {
    const char* name;
    const char* json;
    MessageContent expected;
  } cases[] = {
      {"text", R"({"type":"text","text":"hi"})", text("hi")},
      {"text extra members ignored", R"({"type":"text","text":"","x":[1],"description":5})", text("")},
      {"tool call", R"({"type":"tool_call","name":"n","args":{"a":1}})", tool_call("n", Json{{"a", 1}})},
      {"tool call null args", R"({"type":"tool_call","name":"n","args":null})", tool_call("n", nullptr)},
      {"numeric tag 1", R"({"type":1,"name":"n","args":[]})", tool_call("n", Json::array())},
      {"numeric tag 0", R"({"type":0,"text":"t"})", text("t")},
      {"task", R"({"type":"task","description":"d","name":3})", task("d")},
      {"structured members", R"({"type":"structured","b":1,"a":"x"})", structured(Json{{"a", "x"}, {"b", 1}})},
      {"structured tag alone", R"({"type":"structured"})", structured(Json::object())},
      {"structured holding type reads as that type", R"({"type":"task","description":"d"})", task("d")},
      {"array text", R"(["text","t"])", text("t")},
      {"array tool call", R"(["tool_call","n",null])", tool_call("n", nullptr)},
      {"array numeric tag", R"([2,"d"])", task("d")},
      {"array structured", R"(["structured",1,"x"])", structured(Json::parse(R"([1,"x"])"))},
      {"array structured tag alone", R"(["structured"])", structured(Json::array())},
  };
  for (const auto& c : cases) {
    // Text goes through Json::parse first, so from_json only ever sees a parsed value.
    Result<MessageContent> content = MessageContent::from_json(Json::parse(c.json));
    ASSERT_TRUE(content) << c.name << ": " << content.error();
    EXPECT_EQ(*content, c.expected) << c.name << ": " << debug_of(*content);
  }
}

// The refusal messages are pinned exactly. A top level that is neither an object nor an array is
// an "invalid type". Names match case-sensitively, so "Text" is unknown. An index tag must be an
// integer from 0 to 3: -1, 1.0, booleans, null, objects and arrays are refused as "expected
// variant identifier". Short arrays report the field count after the tag and what the variant
// needs. Long arrays report "expected N elements". A bad field type is reported before any surplus
// length.
TEST(MessageContentReader, Refuses) {
  // Shared tail of the unknown-variant message; it lists the tags in index order.
  const std::string unknown = "`, expected one of `text`, `tool_call`, `task`, `structured`";
  struct Case {
    const char* name;
    const char* json;
    std::string message;
  } cases[] = {
      {"number", "7", "invalid type: integer `7`, expected internally tagged enum MessageContent"},
      {"null", "null", "invalid type: null, expected internally tagged enum MessageContent"},
      {"string", R"("text")", "invalid type: string \"text\", expected internally tagged enum MessageContent"},
      {"empty array", "[]", "missing field `type`"},
      {"no type", R"({"text":"x"})", "missing field `type`"},
      {"unknown tag", R"({"type":"Text","text":"x"})", "unknown variant `Text" + unknown},
      {"tag index 4", R"({"type":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"negative tag", R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {"real tag", R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {"boolean tag", R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {"null tag", R"({"type":null})", "invalid type: null, expected variant identifier"},
      {"object tag", R"({"type":{}})", "invalid type: map, expected variant identifier"},
      {"array tag", R"([[]])", "invalid type: sequence, expected variant identifier"},
      {"missing text", R"({"type":"text"})", "missing field `text`"},
      {"text not a string", R"({"type":"text","text":1})", "invalid type: integer `1`, expected a string"},
      {"tool call alone", R"({"type":"tool_call"})", "missing field `name`"},
      {"tool call without name", R"({"type":"tool_call","args":1})", "missing field `name`"},
      {"tool call without args", R"({"type":"tool_call","name":"n"})", "missing field `args`"},
      {"bad name", R"({"type":"tool_call","name":null,"args":1})", "invalid type: null, expected a string"},
      {"missing description", R"({"type":"task"})", "missing field `description`"},
      {"array tool call short", R"(["tool_call","n"])",
       "invalid length 1, expected struct variant MessageContent::ToolCall with 2 elements"},
      {"array tool call long", R"(["tool_call","n",1,2])", "invalid length 3, expected 2 elements in sequence"},
      {"array tool call bad name before surplus", R"(["tool_call",5,1,2])",
       "invalid type: integer `5`, expected a string"},
      {"array task empty", R"(["task"])",
       "invalid length 0, expected struct variant MessageContent::Task with 1 element"},
      {"array task long", R"(["task","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"array text long", R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    Result<MessageContent> content = MessageContent::from_json(Json::parse(c.json));
    // gtest evaluates the streamed text only when the assertion fails, that is when content holds
    // a value, so the dereference is reached only then.
    ASSERT_FALSE(content) << c.name << " read as " << debug_of(*content);
    EXPECT_EQ(content.error(), c.message) << c.name;
  }
}

// Both writers' output must read back through from_json. The result can differ from the source: a
// structured null was written as the bare tag, so it returns as an empty object, and a held "type"
// of "task" returns as a Task.
TEST(MessageContentReader, WrittenFormsReadBack) {
  struct Case {
    const char* name;
    MessageContent content;
    MessageContent read_back;
  } cases[] = {
      {"text", text("a\nb"), text("a\nb")},
      {"tool call", tool_call("n", Json{{"k", Json::array({1, "x"})}}), tool_call("n", Json{{"k", Json::array({1, "x"})}})},
      {"task", task(""), task("")},
      {"structured null becomes an empty object", structured(nullptr), structured(Json::object())},
      {"structured object", structured(Json{{"k", 1}}), structured(Json{{"k", 1}})},
      {"structured holding type changes variant", structured(Json{{"type", "task"}, {"description", "d"}}),
       task("d")},
  };
  for (const auto& c : cases) {
    // Every case here holds null, an object or a fixed variant, so to_json succeeds and is
    // dereferenced without a check.
    Result<MessageContent> from_value = MessageContent::from_json(*c.content.to_json());
    ASSERT_TRUE(from_value) << c.name << ": " << from_value.error();
    EXPECT_EQ(*from_value, c.read_back) << c.name;
    std::string text_form;
    ASSERT_TRUE(c.content.write_json(text_form));
    // The text form of a held "type" has the key twice; the parser keeps the last.
    Result<MessageContent> from_text = MessageContent::from_json(Json::parse(text_form));
    ASSERT_TRUE(from_text) << c.name << ": " << from_text.error();
    EXPECT_EQ(*from_text, c.read_back) << c.name;
  }
}

// The payload is changed inside the source after the copy. If the copy still prints the old nested
// value, the copy constructor duplicated the nested Json and did not share it.
TEST(MessageContentCopies, CloneIsDeep) {
  MessageContent source = structured(Json::parse(R"({"a":[1,{"b":"c"}]})"));
  MessageContent copy = source;
  // The variant is a public member named value, so std::get reaches the held Json directly; it
  // throws if the alternative differs.
  std::get<content::Structured>(source.value).value["a"][1]["b"] = "changed";
  EXPECT_EQ(to_json_compact(*copy.to_json()), R"({"a":[1,{"b":"c"}],"type":"structured"})");
}

}  // namespace
}  // namespace morva
