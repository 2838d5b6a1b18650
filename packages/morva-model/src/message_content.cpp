/*
 * Converts message content, one of text, a tool call, a task or a structured value, to and from
 * JSON objects tagged by a "type" member. `to_json` builds a Json tree, `write_json` writes the
 * same members as compact text straight into a string, and `from_json` reads either that object
 * form or an array whose first element is the tag. Tag names and indices are shared through
 * `kTags`, whose positions match the cases of `from_json`'s switch. A structured value can be
 * written only when it holds an object or null, and both writers refuse the other kinds with the
 * same error text.
 */
#include "morva/model/message_content.h"

#include <array>

#include "morva/model/debug.h"
#include "read_support.h"

namespace morva {

namespace {

// A tag is a name or its position here: "task" and 2 both select Task.
constexpr std::array<std::string_view, 4> kTags = {"text", "tool_call", "task", "structured"};

// Why a held value cannot be written, or nullptr when it can (object or null).
const char* unwritable_kind(const Json& held) {
  // An object's members are merged after the tag, and null adds nothing; arrays and any remaining
  // kinds fall to `default` and are reported as a sequence.
  switch (held.type()) {
    case Json::value_t::null:
    case Json::value_t::object:
      return nullptr;
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a float";
    case Json::value_t::string:
      return "a string";
    default:
      return "a sequence";
  }
}

Error unwritable(const char* kind) {
  return Error{std::string("cannot serialize tagged newtype variant MessageContent::Structured "
                           "containing ") +
               kind};
}

// The variant index a tag selects.
Result<std::size_t> resolve_tag(const Json& tag) {
  // A name tag must match exactly, and the error lists all four names.
  if (tag.is_string()) {
    const std::string& name = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kTags.size(); ++i) {
      if (kTags[i] == name) return i;
    }
    return Error{"unknown variant `" + name +
                 "`, expected one of `text`, `tool_call`, `task`, `structured`"};
  }
  // A number tag may be stored unsigned or as a non-negative signed integer: 4 is refused as out
  // of range, while -1, 1.0 or true are refused as the wrong type.
  std::uint64_t index = 0;
  if (tag.is_number_unsigned()) {
    index = tag.get<std::uint64_t>();
  } else if (tag.is_number_integer() && tag.get<std::int64_t>() >= 0) {
    index = static_cast<std::uint64_t>(tag.get<std::int64_t>());
  } else {
    return read::invalid_type(tag, "variant identifier");
  }
  if (index >= kTags.size()) return read::invalid_value(tag, "variant index 0 <= i < 4");
  return static_cast<std::size_t>(index);
}

}  // namespace

Result<Json> MessageContent::to_json() const {
  Json object = Json::object();
  // Before a structured value is written, both writers check it, so a refusal happens before any
  // member is produced.
  if (const auto* text = std::get_if<content::Text>(&value)) {
    object["type"] = "text";
    object["text"] = text->text;
  } else if (const auto* call = std::get_if<content::ToolCall>(&value)) {
    object["type"] = "tool_call";
    object["name"] = call->name;
    object["args"] = call->args;
  } else if (const auto* task = std::get_if<content::Task>(&value)) {
    object["type"] = "task";
    object["description"] = task->description;
  } else {
    const Json& held = std::get<content::Structured>(value).value;
    if (const char* kind = unwritable_kind(held)) return unwritable(kind);
    object["type"] = "structured";
    // Held members come after the tag, so a held "type" replaces it.
    if (held.is_object()) {
      for (auto it = held.cbegin(); it != held.cend(); ++it) object[it.key()] = it.value();
    }
  }
  return object;
}

// With a held "type" the text holds two "type" members, where `to_json` keeps one; read back by
// `parse_json`, whose later duplicate key wins, it gives the tree `to_json` builds.
Status MessageContent::write_json(std::string& out) const {
  if (const auto* text = std::get_if<content::Text>(&value)) {
    out += "{\"type\":\"text\",\"text\":";
    append_json_string(out, text->text);
  } else if (const auto* call = std::get_if<content::ToolCall>(&value)) {
    out += "{\"type\":\"tool_call\",\"name\":";
    append_json_string(out, call->name);
    out += ",\"args\":";
    append_json_compact(out, call->args);
  } else if (const auto* task = std::get_if<content::Task>(&value)) {
    out += "{\"type\":\"task\",\"description\":";
    append_json_string(out, task->description);
  } else {
    const Json& held = std::get<content::Structured>(value).value;
    // Returning here leaves `out` as it was, since nothing has been appended in this branch yet.
    if (const char* kind = unwritable_kind(held)) return unwritable(kind);
    out += "{\"type\":\"structured\"";
    if (held.is_object()) {
      // A held "type" is written as well, after the tag.
      for (auto it = held.cbegin(); it != held.cend(); ++it) {
        out += ',';
        append_json_string(out, it.key());
        out += ':';
        append_json_compact(out, it.value());
      }
    }
  }
  // One brace closes whichever object a branch opened.
  out += '}';
  return Unit{};
}

// An object with no "type" member and an empty array both fail as a missing "type" field.
Result<MessageContent> MessageContent::from_json(const Json& value) {
  const bool is_object = value.is_object();
  if (!is_object && !value.is_array()) {
    return read::invalid_type(value, "internally tagged enum MessageContent");
  }
  const Json* tag = nullptr;
  if (is_object) {
    auto it = value.find("type");
    if (it != value.end()) tag = &*it;
  } else if (!value.empty()) {
    tag = &value[0];
  }
  if (tag == nullptr) return read::missing_field("type");
  Result<std::size_t> index = resolve_tag(*tag);
  // The tag error is copied into a new Error, since the result types differ.
  if (!index) return Error{index.error()};

  // Object form: the data members are all members but "type" (unknown ones
  // are skipped by the field walk). Array form: the elements after the tag.
  auto read_fields = [&](std::span<const read::Field> fields, std::string_view fewer,
                         std::string_view surplus) -> read::Fault {
    // The array form reads its fields from element 1 on and passes the two texts that name the
    // expected length.
    if (is_object) return read::object_fields(value, fields);
    return read::array_fields(value, 1, fields, fewer, surplus);
  };

  read::Fault fault;
  switch (*index) {
    case 0: {
      content::Text text;
      const read::Field fields[] = {
          {"text", [&](const Json& v) { return read::text(v, text.text); }}};
      fault = read_fields(fields, "newtype variant MessageContent::Text with 1 element",
                          "1 element in sequence");
      // On a fault the switch breaks, and the fault is returned after it.
      if (!fault) return MessageContent{std::move(text)};
      break;
    }
    case 1: {
      content::ToolCall call;
      const read::Field fields[] = {
          {"name", [&](const Json& v) { return read::text(v, call.name); }},
          {"args", [&](const Json& v) -> read::Fault {
             // Any JSON value is taken as the arguments, so this field never faults.
             call.args = v;
             return std::nullopt;
           }}};
      fault = read_fields(fields, "struct variant MessageContent::ToolCall with 2 elements",
                          "2 elements in sequence");
      if (!fault) return MessageContent{std::move(call)};
      break;
    }
    case 2: {
      content::Task task;
      const read::Field fields[] = {
          {"description", [&](const Json& v) { return read::text(v, task.description); }}};
      fault = read_fields(fields, "struct variant MessageContent::Task with 1 element",
                          "1 element in sequence");
      if (!fault) return MessageContent{std::move(task)};
      break;
    }
    default: {
      // Structured checks no fields: it keeps every member but "type", or every element after the
      // tag. For example, ["structured",1,2] gives the array [1,2].
      Json held;
      if (is_object) {
        held = Json::object();
        for (auto it = value.cbegin(); it != value.cend(); ++it) {
          if (it.key() != "type") held[it.key()] = it.value();
        }
      } else {
        held = Json::array();
        for (std::size_t i = 1; i < value.size(); ++i) held.push_back(value[i]);
      }
      return MessageContent{content::Structured{std::move(held)}};
    }
  }
  // Only a case whose field read faulted gets here, so `fault` holds a value.
  return *fault;
}

void MessageContent::fmt_debug(std::string& out) const {
  // Text and Structured are written as a name with one value in parentheses, while ToolCall and
  // Task use named fields.
  if (const auto* text = std::get_if<content::Text>(&value)) {
    out += "Text(";
    debug::append_text(out, text->text);
    out += ')';
  } else if (const auto* call = std::get_if<content::ToolCall>(&value)) {
    debug::Struct s(out, "ToolCall");
    debug::append_text(s.field("name"), call->name);
    debug::append_json(s.field("args"), call->args);
    s.finish();
  } else if (const auto* task = std::get_if<content::Task>(&value)) {
    debug::Struct s(out, "Task");
    debug::append_text(s.field("description"), task->description);
    s.finish();
  } else {
    out += "Structured(";
    debug::append_json(out, std::get<content::Structured>(value).value);
    out += ')';
  }
}

}  // namespace morva
