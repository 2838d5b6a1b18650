/*
 * Converts a tool result (its content text, error flag, duration in milliseconds and token count)
 * to JSON, from JSON and to a debug text. to_json builds a Json object, while write_json appends
 * the same four members as text without building one, so a member added to one writer must be
 * added to the other. from_json fills a default ToolResult from either input form and returns the
 * first fault it meets.
 */
#include "morva/model/tool_result.h"

#include "morva/model/debug.h"
#include "read_support.h"

namespace morva {

Json ToolResult::to_json() const {
  Json object = Json::object();
  object["content"] = content;
  object["is_error"] = is_error;
  object["duration_ms"] = duration_ms;
  object["token_count"] = token_count;
  return object;
}

void ToolResult::write_json(std::string& out) const {
  out += "{\"content\":";
  append_json_string(out, content);
  out += ",\"is_error\":";
  out += is_error ? "true" : "false";
  out += ",\"duration_ms\":";
  out += std::to_string(duration_ms);
  out += ",\"token_count\":";
  out += std::to_string(token_count);
  out += '}';
}

Result<ToolResult> ToolResult::from_json(const Json& value) {
  ToolResult result;
  const read::Field fields[] = {
      {"content", [&](const Json& v) { return read::text(v, result.content); }},
      {"is_error", [&](const Json& v) { return read::boolean(v, result.is_error); }},
      {"duration_ms", [&](const Json& v) { return read::u64(v, result.duration_ms); }},
      {"token_count", [&](const Json& v) { return read::u64(v, result.token_count); }},
  };
  read::Fault fault;
  if (value.is_object()) {
    fault = read::object_fields(value, fields);
  } else if (value.is_array()) {
    // In array form the elements from index 0 fill the fields in the order listed above. The first
    // text describes an array that is too short and the second one that is too long, as in the
    // length messages the event reader tests expect.
    fault = read::array_fields(value, 0, fields, "struct ToolResult with 4 elements",
                               "4 elements in sequence");
  } else {
    fault = read::invalid_type(value, "struct ToolResult");
  }
  if (fault) return *fault;
  return result;
}

void ToolResult::fmt_debug(std::string& out) const {
  debug::Struct s(out, "ToolResult");
  debug::append_text(s.field("content"), content);
  debug::append_bool(s.field("is_error"), is_error);
  debug::append_uint(s.field("duration_ms"), duration_ms);
  debug::append_uint(s.field("token_count"), token_count);
  s.finish();
}

}  // namespace morva
