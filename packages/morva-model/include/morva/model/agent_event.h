// One thing a supervised agent did. A tagged union of 17 variants; each
// variant's fields are in declaration order with `timestamp` last, the order
// of the text form, the array reading form and the debug text.
//
// Events are immutable once built and copied deeply by value, so any number of
// threads may read one event at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/message_content.h"
#include "morva/model/result.h"
#include "morva/model/timestamp.h"
#include "morva/model/tool_result.h"

namespace morva {

namespace events {
struct Started {
  std::string agent_id, task;
  Timestamp timestamp;
  bool operator==(const Started&) const = default;
};
struct Completed {
  std::string agent_id, summary;
  Timestamp timestamp;
  bool operator==(const Completed&) const = default;
};
struct Failed {
  std::string agent_id, error;
  Timestamp timestamp;
  bool operator==(const Failed&) const = default;
};
struct Forked {
  std::string parent_id, child_id, task;
  Timestamp timestamp;
  bool operator==(const Forked&) const = default;
};
struct ThinkingStart {
  std::string agent_id;
  Timestamp timestamp;
  bool operator==(const ThinkingStart&) const = default;
};
struct ThinkingDelta {
  std::string agent_id, text;
  Timestamp timestamp;
  bool operator==(const ThinkingDelta&) const = default;
};
struct ThinkingEnd {
  std::string agent_id;
  Timestamp timestamp;
  bool operator==(const ThinkingEnd&) const = default;
};
struct ToolCallStart {
  std::string agent_id, tool;
  Json args;
  Timestamp timestamp;
  bool operator==(const ToolCallStart&) const = default;
};
struct ToolCallEnd {
  std::string agent_id, tool;
  ToolResult result;
  Timestamp timestamp;
  bool operator==(const ToolCallEnd&) const = default;
};
struct ToolCallCached {
  std::string agent_id, tool;
  Timestamp timestamp;
  bool operator==(const ToolCallCached&) const = default;
};
struct MessageSent {
  std::string from;
  std::vector<std::string> to;
  MessageContent content;
  Timestamp timestamp;
  bool operator==(const MessageSent&) const = default;
};
struct MessageReceived {
  std::string from, to;
  MessageContent content;
  Timestamp timestamp;
  bool operator==(const MessageReceived&) const = default;
};
struct TokenUsage {
  std::string agent_id;
  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  std::string model;
  Timestamp timestamp;
  bool operator==(const TokenUsage&) const = default;
};
struct ContextPressure {
  std::string agent_id;
  double current_ratio = 0, trend = 0;
  Timestamp timestamp;
  bool operator==(const ContextPressure&) const = default;
};
struct StateTransition {
  std::string agent_id, from, to, condition;
  Timestamp timestamp;
  bool operator==(const StateTransition&) const = default;
};
struct OutputDelta {
  std::string agent_id, text;
  Timestamp timestamp;
  bool operator==(const OutputDelta&) const = default;
};
struct OutputComplete {
  std::string agent_id, content;
  Timestamp timestamp;
  bool operator==(const OutputComplete&) const = default;
};
}  // namespace events

struct AgentEvent {
  using Variant =
      std::variant<events::Started, events::Completed, events::Failed, events::Forked,
                   events::ThinkingStart, events::ThinkingDelta, events::ThinkingEnd,
                   events::ToolCallStart, events::ToolCallEnd, events::ToolCallCached,
                   events::MessageSent, events::MessageReceived, events::TokenUsage,
                   events::ContextPressure, events::StateTransition, events::OutputDelta,
                   events::OutputComplete>;
  Variant value;

  template <class V>
    requires(!std::is_same_v<std::decay_t<V>, AgentEvent> && std::is_constructible_v<Variant, V>)
  AgentEvent(V variant) : value(std::move(variant)) {}

  // The JSON tag of the variant ("started", "tool_call_end", ...).
  std::string_view tag() const;
  Timestamp timestamp() const;

  // Value form: an object whose members print sorted ("type" last). Fails only
  // when a message's content cannot be written.
  Result<Json> to_json() const;
  // Compact text form: "type" first, fields in declaration order, "timestamp"
  // last. On failure the caller must discard whatever was appended.
  Status write_json(std::string& out) const;
  // The text form, or "" when the event cannot be written (what live streams send).
  std::string to_text() const;
  // Reads the object form (members in any order) or the array form (tag first).
  static Result<AgentEvent> from_json(const Json& value);
  // `VariantName { field: value, .. }`.
  void fmt_debug(std::string& out) const;
  std::string debug_text() const;
  AgentEvent clone() const { return *this; }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }

  bool operator==(const AgentEvent&) const = default;
};

}  // namespace morva
