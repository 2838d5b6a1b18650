// The content of a message event: a tagged union of four variants whose order
// is the numeric tag the reader accepts (0 Text .. 3 Structured).
#pragma once

#include <string>
#include <variant>

#include "morva/model/json.h"
#include "morva/model/result.h"

namespace morva {

namespace content {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct ToolCall {
  std::string name;
  Json args;
  bool operator==(const ToolCall&) const = default;
};
struct Task {
  std::string description;
  bool operator==(const Task&) const = default;
};
// Only an object or null can be written; any other held value makes the
// enclosing event unwritable.
struct Structured {
  Json value;
  bool operator==(const Structured&) const = default;
};
}  // namespace content

struct MessageContent {
  using Variant = std::variant<content::Text, content::ToolCall, content::Task, content::Structured>;
  Variant value;

  // Fails only for a Structured content holding a boolean, number, string or
  // array: "cannot serialize tagged newtype variant MessageContent::Structured
  // containing a string".
  Result<Json> to_json() const;
  // Appends nothing on failure.
  Status write_json(std::string& out) const;
  static Result<MessageContent> from_json(const Json& value);
  void fmt_debug(std::string& out) const;

  bool operator==(const MessageContent&) const = default;
};

}  // namespace morva
