// The outcome of one tool call, carried by ToolCallEnd events.
#pragma once

#include <cstdint>
#include <string>

#include "morva/model/json.h"
#include "morva/model/result.h"

namespace morva {

struct ToolResult {
  std::string content;
  bool is_error = false;
  std::uint64_t duration_ms = 0;
  std::uint64_t token_count = 0;

  Json to_json() const;
  // Members in declaration order: content, is_error, duration_ms, token_count.
  void write_json(std::string& out) const;
  static Result<ToolResult> from_json(const Json& value);
  void fmt_debug(std::string& out) const;

  bool operator==(const ToolResult&) const = default;
};

}  // namespace morva
