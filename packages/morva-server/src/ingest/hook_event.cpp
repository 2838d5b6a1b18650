/*
 * Converts one hook's envelope fields and payload into at most one AgentEvent. convert picks the
 * event kind by trying a fixed sequence of hook names. The two public entry points differ only in
 * whether tool_input may be moved out of the payload. Helpers build tool-call text from the tool's
 * kind and input, and turn a millisecond stamp into a Timestamp, falling back to the given clock.
 */
#include "ingest/hook_event.h"

#include <string>

#include "base/json_reads.h"
#include "ingest/tool_kind.h"
#include "morva/model/unicode.h"

namespace morva::server {

namespace {

constexpr double kDefaultContextRatio = 0.85;
constexpr double kCompactionTrend = 0.05;

// The payload's "tool_input" whatever its type, or {} when absent.
const Json& tool_input_of(const Json& payload) {
  static const Json kNone = Json::object();
  const Json* input = json_member(payload, "tool_input");
  return input ? *input : kNone;
}

// The same, taken out of `payload` when `take` (left null there), else copied.
Json tool_input_taken(const Json& payload, Json* take) {
  if (take != nullptr) {
    // Only an object payload that holds the member gives it up; otherwise the input is copied from
    // payload.
    if (auto found = take->find("tool_input"); take->is_object() && found != take->end()) return std::move(*found);
  }
  return tool_input_of(payload);
}

std::string tool_content(std::string_view tool, const Json& input) {
  std::string content;
  // A known kind shows one input field, left empty when that field is missing or not text. For
  // example, a shell tool with command "ls" gives "Command: ls".
  switch (tool_kind(tool)) {
    case ToolKind::FileEdit:
      content = "Modified ";
      content += text_of(input, "file_path").value_or("");
      return content;
    case ToolKind::FileRead:
      content = "Read ";
      content += text_of(input, "file_path").value_or("");
      return content;
    case ToolKind::Shell:
      content = "Command: ";
      content += utf8_prefix_bytes(text_of(input, "command").value_or(""), kCommandShownBytes);
      return content;
    case ToolKind::ContentSearch:
      content = "Searched: ";
      content += text_of(input, "pattern").value_or("");
      return content;
    case ToolKind::PathSearch:
    case ToolKind::Web:
    case ToolKind::Other:
      break;
  }
  // A kind with no field shown is named only: a tool "Lookup" gives "Lookup called".
  content.assign(tool);
  content += " called";
  return content;
}

ToolResult post_tool_result(std::string_view tool, const Json& payload) {
  ToolResult result;
  result.content = tool_content(tool, tool_input_of(payload));
  // Many tools answer with objects; only a non-empty text is shown.
  if (auto response = text_of(payload, "tool_response"); response && !response->empty()) {
    result.content += "\nResult: ";
    result.content += *response;
  }
  result.is_error = flag_of(payload, "is_error");
  result.duration_ms = count_or_zero(payload, "duration_ms");
  const Json* usage = json_member(payload, "usage");
  if (usage) {
    // An input count wins whenever it is one, 0 included.
    if (auto input = count_of(*usage, "input_tokens")) {
      result.token_count = *input;
    } else {
      // Output tokens count only when input_tokens is not a count. For example, {input_tokens: 0,
      // output_tokens: 50} gives 0.
      result.token_count = count_or_zero(*usage, "output_tokens");
    }
  }
  return result;
}

std::optional<std::string_view> notification_text(const Json& payload) {
  return first_present_text(payload, "message", "notification");
}

}  // namespace

bool hook_gives_event(std::string_view hook_name, const Json& payload) {
  // Every other hook gives an event, an unknown one included.
  if (hook_name != "Notification") return true;
  const std::optional<std::string_view> text = notification_text(payload);
  return text && !text->empty();
}

Timestamp event_time_from_millis(std::uint64_t millis, const NowSource& now) {
  // Zero means no stamp was sent, and a stamp past kLastEventMillis is not kept; both take the
  // clock instead.
  if (millis == 0 || millis > kLastEventMillis) return now();
  // Unsigned division first: no intermediate ever exceeds the signed range.
  Timestamp t;
  t.seconds = static_cast<std::int64_t>(millis / 1000);
  // The remainder is below 1000, so the product stays under 10^9 and fits in 32 bits. For example,
  // 1500 ms gives 1 s and 500,000,000 ns.
  t.nanos = static_cast<std::uint32_t>(millis % 1000) * 1'000'000U;
  return t;
}

namespace {

// `take`: null, or `payload` itself when its "tool_input" may be moved.
std::optional<AgentEvent> convert(std::string_view hook_name, std::string_view agent_id_view,
                                  std::string_view tool_view, const Json& payload, Json* take,
                                  std::uint64_t timestamp_ms, const NowSource& now) {
  // The time is fixed before the kind is chosen, so the clock is read even for a Notification that
  // gives no event.
  const Timestamp at = event_time_from_millis(timestamp_ms, now);
  const std::string agent_id(agent_id_view);
  const std::string tool(tool_view);

  if (hook_name == "Stop" || hook_name == "SessionEnd") {
    return events::Completed{agent_id, "Session completed", at};
  }
  if (hook_name == "SessionStart" || hook_name == "Setup") {
    return events::Started{agent_id, text_or(payload, "prompt", "(session started)"), at};
  }
  if (hook_name == "StopFailure") {
    return events::Failed{agent_id, text_or(payload, "error", "unknown error"), at};
  }
  if (hook_name == "PreToolUse") {
    // Only this branch uses take, so only a PreToolUse payload loses its "tool_input".
    return events::ToolCallStart{agent_id, tool, tool_input_taken(payload, take), at};
  }
  if (hook_name == "PostToolUse") {
    return events::ToolCallEnd{agent_id, tool, post_tool_result(tool, payload), at};
  }
  if (hook_name == "PostToolUseFailure") {
    ToolResult result;
    result.content = text_or(payload, "error", "tool failed");
    result.is_error = true;
    result.duration_ms = count_or_zero(payload, "duration_ms");
    return events::ToolCallEnd{agent_id, tool, std::move(result), at};
  }
  if (hook_name == "PreCompact") {
    return events::ContextPressure{agent_id, ratio_of(payload, "context_ratio").value_or(kDefaultContextRatio),
                                   kCompactionTrend, at};
  }
  if (hook_name == "SubagentStart") {
    return events::Forked{agent_id, text_or(payload, "subagent_id", agent_id),
                          text_or(payload, "subagent_name", "subagent task"), at};
  }
  if (hook_name == "SubagentStop") {
    // The completed agent is the subagent named in the payload, not the envelope's agent.
    return events::Completed{text_or(payload, "subagent_id", agent_id), "Subagent finished", at};
  }
  if (hook_name == "UserPromptSubmit") {
    std::string prompt(first_present_text(payload, "prompt", "text").value_or(""));
    return events::MessageSent{"user", {agent_id}, MessageContent{content::Text{std::move(prompt)}}, at};
  }
  if (hook_name == "Notification") {
    // Checked again here so both entry points give nullopt, and the dereference below always has
    // text.
    if (!hook_gives_event(hook_name, payload)) return std::nullopt;
    return events::OutputDelta{agent_id, std::string(*notification_text(payload)), at};
  }
  // Any other hook, for example "Foo" with summary "done", gives "[Foo] done"; with neither member
  // present the text ends after "] ".
  std::string text = "[";
  text += hook_name;
  text += "] ";
  text += first_present_text(payload, "summary", "description").value_or("");
  return events::OutputDelta{agent_id, std::move(text), at};
}

}  // namespace

std::optional<AgentEvent> hook_to_agent_event(std::string_view hook_name, std::string_view agent_id,
                                              std::string_view tool_name, const Json& payload,
                                              std::uint64_t timestamp_ms, const NowSource& now) {
  return convert(hook_name, agent_id, tool_name, payload, nullptr, timestamp_ms, now);
}

std::optional<AgentEvent> take_hook_event(std::string_view hook_name, std::string_view agent_id,
                                          std::string_view tool_name, Json& payload, std::uint64_t timestamp_ms,
                                          const NowSource& now) {
  // payload is also the take target, so a PreToolUse event moves its "tool_input" out of it.
  return convert(hook_name, agent_id, tool_name, payload, &payload, timestamp_ms, now);
}

}  // namespace morva::server
