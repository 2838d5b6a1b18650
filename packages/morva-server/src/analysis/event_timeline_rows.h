// The rows of the event timeline, described once for any row writer (base/json_rows.h):
// event_timeline.cpp writes them as text; the tests build the same rows as JSON
// values to compare the text with.
#pragma once

#include "analysis/event_timeline.h"
#include <cmath>
#include "base/json_rows.h"
#include "analysis/report_text.h"
#include "base/json_reads.h"
#include "ingest/tool_kind.h"
#include "morva/model/saturating.h"
#include "morva/model/timestamp.h"
#include "morva/model/unicode.h"

namespace morva::server::event_timeline_rows {

// Tool results are long; the timeline shows the start and says how much is left.
inline constexpr std::size_t kTimelineResultBytes = 500;
inline constexpr std::size_t kCommandBytes = 80;
inline constexpr std::size_t kWebTargetBytes = 60;
inline constexpr std::size_t kOtherInputChars = 60;

// The target shown when the input is no object, lacks the member, or holds
// something other than a text there.
inline constexpr std::string_view kUnknownTarget = "?";

// Messages without text and empty or "["-led output deltas have no row.
inline bool has_timeline_row(const AgentEvent& event) {
  if (const auto* message = event.get_if<events::MessageSent>()) {
    const auto* text = std::get_if<content::Text>(&message->content.value);
    return text && !text->text.empty();
  }
  if (const auto* delta = event.get_if<events::OutputDelta>()) {
    return !delta->text.empty() && delta->text.front() != '[';
  }
  return true;
}

// The members of an event's row, in key order (see base/json_rows.h). Every row
// has "icon", "seq", "time" and "type".
template <class Row>
void timeline_row(Row& row, std::uint64_t position, const AgentEvent& event) {
  const Timestamp time = event.timestamp();
  const std::uint64_t seq = position + 1;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::Started>) {
          row.text("agent_id", e.agent_id);
          row.text("icon", "\u25B6");
          row.number("seq", seq);
          row.text("task", e.task);
          row.date_time("time", time);
          row.text("type", "session_start");
        } else if constexpr (std::is_same_v<E, events::Completed>) {
          row.text("agent_id", e.agent_id);
          row.text("icon", "\u2713");
          row.number("seq", seq);
          row.text("summary", e.summary);
          row.date_time("time", time);
          row.text("type", "session_end");
        } else if constexpr (std::is_same_v<E, events::Failed>) {
          row.text("agent_id", e.agent_id);
          row.text("error", e.error);
          row.text("icon", "\u2717");
          row.number("seq", seq);
          row.date_time("time", time);
          row.text("type", "session_failed");
        } else if constexpr (std::is_same_v<E, events::Forked>) {
          row.text("child", e.child_id);
          row.text("icon", "\u2442");
          row.text("parent", e.parent_id);
          row.number("seq", seq);
          row.text("task", e.task);
          row.date_time("time", time);
          row.text("type", "subagent_fork");
        } else if constexpr (std::is_same_v<E, events::ToolCallStart>) {
          row.text("agent_id", e.agent_id);
          row.value("args", e.args);
          row.text_with("args_display", [&](std::string& out) { append_tool_target(out, e.tool, e.args); });
          row.text("icon", "\u2192");
          row.number("seq", seq);
          row.date_time("time", time);
          row.text("tool", e.tool);
          row.text("type", "tool_start");
        } else if constexpr (std::is_same_v<E, events::ToolCallEnd>) {
          const bool failed = e.result.is_error;
          row.text("agent_id", e.agent_id);
          row.number("duration_ms", e.result.duration_ms);
          row.text("icon", failed ? "\u2717" : "\u2190");
          row.flag("is_error", failed);
          row.text_with("result", [&](std::string& out) {
            append_cut_counting_rest(out, e.result.content, kTimelineResultBytes);
          });
          row.number("result_full_len", e.result.content.size());
          row.number("seq", seq);
          row.text("status", failed ? "FAILED" : "ok");
          row.date_time("time", time);
          row.number("token_count", e.result.token_count);
          row.text("tool", e.tool);
          row.text("type", "tool_end");
        } else if constexpr (std::is_same_v<E, events::MessageSent>) {
          const std::string& text = std::get<content::Text>(e.content.value).text;
          row.number("estimated_tokens", quarter_rounded_up(text.size()));
          row.text("from", e.from);
          row.text("icon", "\U0001F4AC");
          row.number("seq", seq);
          row.text("text", text);
          row.number("text_len", text.size());
          row.date_time("time", time);
          row.texts("to", e.to);
          row.text("type", "user_prompt");
        } else if constexpr (std::is_same_v<E, events::TokenUsage>) {
          row.text("agent_id", e.agent_id);
          row.number("cache_read", e.cache_read);
          row.number("cache_write", e.cache_write);
          row.text("icon", "\U0001F4CA");
          row.number("input_tokens", e.input);
          row.text("model", e.model);
          row.number("output_tokens", e.output);
          row.number("seq", seq);
          row.date_time("time", time);
          row.number("total", saturating_add(e.input, e.output));
          row.text("type", "token_usage");
        } else if constexpr (std::is_same_v<E, events::ContextPressure>) {
          row.text("agent_id", e.agent_id);
          row.real_or_null("current_ratio", e.current_ratio);
          row.text("icon", "\U0001F4D0");
          row.number("pressure_pct", pressure_percent(e.current_ratio));
          row.number("seq", seq);
          row.date_time("time", time);
          row.real_or_null("trend", e.trend);
          row.text("type", "context_pressure");
        } else if constexpr (std::is_same_v<E, events::OutputDelta>) {
          row.text("agent_id", e.agent_id);
          row.text("icon", "\u2192");
          row.number("seq", seq);
          row.text("text", e.text);
          row.number("text_len", e.text.size());
          row.date_time("time", time);
          row.text("type", "output");
        } else {
          auto raw = event.to_json();
          row.text("icon", "\u25CF");
          row.value("raw", raw ? raw.value() : Json::object());
          row.number("seq", seq);
          row.text("time", "");
          row.text("type", "other");
        }
      },
      event.value);
}

// The rows of the events from `next` on, until `enough()` holds before an
// event is read; true once every event is read.
template <class List, class Enough>
bool timeline_rows(List& rows, const KeptEvents& events, std::size_t& next, Enough&& enough) {
  while (next < events.size()) {
    if (enough()) return false;
    const std::size_t i = next++;
    if (!has_timeline_row(events[i])) continue;
    auto row = rows.row();
    timeline_row(row, i, events[i]);
  }
  return true;
}

// The number of rows the timeline of `events` has.
inline std::uint64_t timeline_row_count(const KeptEvents& events) {
  std::uint64_t count = 0;
  for (const AgentEvent& event : events) count += has_timeline_row(event) ? 1 : 0;
  return count;
}

}  // namespace morva::server::event_timeline_rows
