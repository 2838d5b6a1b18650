#include "analysis/event_timeline.h"

#include <cmath>

#include "analysis/report_text.h"
#include "ingest/entries.h"
#include "json_reads.h"
#include "morva/model/saturating.h"
#include "morva/model/timestamp.h"
#include "morva/model/unicode.h"

namespace morva::server {

namespace {

// Tool results are long; the timeline shows the start and says how much is left.
constexpr std::size_t kTimelineResultBytes = 500;
constexpr std::size_t kCommandBytes = 80;
constexpr std::size_t kWebTargetBytes = 60;
constexpr std::size_t kOtherInputChars = 60;

// The text of member `key` of `input`; "?" when `input` is no object, lacks
// it, or holds something other than a text there.
std::string member_text(const Json& input, const char* key) {
  return std::string(text_of(input, key).value_or("?"));
}

Json row_head(std::uint64_t position, std::string time, const char* type, const char* icon) {
  Json row = Json::object();
  row["seq"] = position + 1;
  row["time"] = std::move(time);
  row["type"] = type;
  row["icon"] = icon;
  return row;
}

}  // namespace

std::uint32_t pressure_percent(double ratio) { return saturating_cast<std::uint32_t>(ratio * 100.0); }

std::string tool_target(std::string_view tool, const Json& input) {
  const std::string name(tool);
  if (tool == "Edit" || tool == "Write") return name + " \u2192 " + member_text(input, "file_path");
  if (tool == "Read") return "Read " + member_text(input, "file_path");
  if (tool == "Bash" || tool == "PowerShell") {
    return "$ " + cut_with_ellipsis(member_text(input, "command"), kCommandBytes);
  }
  if (tool == "Grep") return "grep: " + member_text(input, "pattern");
  if (tool == "Glob") return "glob: " + member_text(input, "pattern");
  if (tool == "WebFetch" || tool == "WebSearch") {
    // "url" wins whenever present, even when it is not a text.
    const bool has_url = json_member(input, "url") != nullptr;
    return name + ": " + cut_with_ellipsis(member_text(input, has_url ? "url" : "query"),
                                           kWebTargetBytes);
  }
  return name + ": " + std::string(utf8_prefix_chars(to_json_compact(input), kOtherInputChars));
}

std::optional<Json> build_event_timeline(std::uint64_t position, const AgentEvent& event) {
  const std::string time = date_time_text(event.timestamp());
  return std::visit(
      [&](const auto& e) -> std::optional<Json> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::Started>) {
          Json row = row_head(position, time, "session_start", "\u25B6");
          row["agent_id"] = e.agent_id;
          row["task"] = e.task;
          return row;
        } else if constexpr (std::is_same_v<E, events::Completed>) {
          Json row = row_head(position, time, "session_end", "\u2713");
          row["agent_id"] = e.agent_id;
          row["summary"] = e.summary;
          return row;
        } else if constexpr (std::is_same_v<E, events::Failed>) {
          Json row = row_head(position, time, "session_failed", "\u2717");
          row["agent_id"] = e.agent_id;
          row["error"] = e.error;
          return row;
        } else if constexpr (std::is_same_v<E, events::Forked>) {
          Json row = row_head(position, time, "subagent_fork", "\u2442");
          row["parent"] = e.parent_id;
          row["child"] = e.child_id;
          row["task"] = e.task;
          return row;
        } else if constexpr (std::is_same_v<E, events::ToolCallStart>) {
          Json row = row_head(position, time, "tool_start", "\u2192");
          row["agent_id"] = e.agent_id;
          row["tool"] = e.tool;
          row["args"] = e.args;
          row["args_display"] = tool_target(e.tool, e.args);
          return row;
        } else if constexpr (std::is_same_v<E, events::ToolCallEnd>) {
          const bool failed = e.result.is_error;
          Json row = row_head(position, time, "tool_end", failed ? "\u2717" : "\u2190");
          row["agent_id"] = e.agent_id;
          row["tool"] = e.tool;
          row["status"] = failed ? "FAILED" : "ok";
          row["is_error"] = failed;
          row["duration_ms"] = e.result.duration_ms;
          row["token_count"] = e.result.token_count;
          row["result"] = cut_counting_rest(e.result.content, kTimelineResultBytes);
          row["result_full_len"] = std::uint64_t(e.result.content.size());
          return row;
        } else if constexpr (std::is_same_v<E, events::MessageSent>) {
          const auto* text = std::get_if<content::Text>(&e.content.value);
          if (!text || text->text.empty()) return std::nullopt;
          Json row = row_head(position, time, "user_prompt", "\U0001F4AC");
          row["from"] = e.from;
          row["to"] = e.to;
          row["text"] = text->text;
          row["text_len"] = std::uint64_t(text->text.size());
          row["estimated_tokens"] = quarter_rounded_up(text->text.size());
          return row;
        } else if constexpr (std::is_same_v<E, events::TokenUsage>) {
          Json row = row_head(position, time, "token_usage", "\U0001F4CA");
          row["agent_id"] = e.agent_id;
          row["input_tokens"] = e.input;
          row["output_tokens"] = e.output;
          row["cache_read"] = e.cache_read;
          row["cache_write"] = e.cache_write;
          row["model"] = e.model;
          row["total"] = saturating_add(e.input, e.output);
          return row;
        } else if constexpr (std::is_same_v<E, events::ContextPressure>) {
          Json row = row_head(position, time, "context_pressure", "\U0001F4D0");
          row["agent_id"] = e.agent_id;
          row["current_ratio"] = finite_or_null(e.current_ratio);
          row["pressure_pct"] = pressure_percent(e.current_ratio);
          row["trend"] = finite_or_null(e.trend);
          return row;
        } else if constexpr (std::is_same_v<E, events::OutputDelta>) {
          if (e.text.empty() || e.text.front() == '[') return std::nullopt;
          Json row = row_head(position, time, "output", "\u2192");
          row["agent_id"] = e.agent_id;
          row["text"] = e.text;
          row["text_len"] = std::uint64_t(e.text.size());
          return row;
        } else {
          Json row = row_head(position, "", "other", "\u25CF");
          auto raw = event.to_json();
          row["raw"] = raw ? std::move(raw).value() : Json::object();
          return row;
        }
      },
      event.value);
}

}  // namespace morva::server
