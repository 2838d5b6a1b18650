// The report's "tool_instances" (one row per finished tool call, paired with
// the call that opened it) and "prompt_instances" (one row per user prompt
// with what followed it), and the rows of "prompt_history". Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/agent_event.h"
#include "morva/model/json.h"
#include "session/kept_events.h"

namespace morva::server {

// The list as compact text, appended to `out`.
void write_tool_instances(std::string& out, const KeptEvents& events);

// The one-line display of a result when its call's input is not known.
void append_tool_result_summary(std::string& out, std::string_view tool, std::string_view content);

// Each row shows its own event's text (the stored prompt history is trimmed
// on its own and cannot be paired with the kept events by position).
void write_prompt_instances(std::string& out, const KeptEvents& events);

// {"estimated_tokens", "index": position + 1, "length", "text"}.
Json prompt_chunk_json(const std::string& text, std::uint64_t position);
// That row's text up to its "text" value, appended to `out`: `{` and the
// members before it, in key order, then `"text":`. The value and `}` follow.
void append_prompt_chunk_head(std::string& out, std::string_view text, std::uint64_t position);

}  // namespace morva::server
