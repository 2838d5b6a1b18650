// The rows of the tool and prompt instances, described once for any row writer (base/json_rows.h):
// tool_instances.cpp writes them as text; the tests build the same rows as JSON
// values to compare the text with.
#pragma once

#include "analysis/tool_instances.h"
#include <map>
#include <optional>
#include "analysis/event_timeline.h"
#include "base/json_rows.h"
#include "analysis/report_text.h"
#include "ingest/tool_kind.h"
#include "morva/model/saturating.h"
#include "morva/model/timestamp.h"

namespace morva::server::tool_instances_rows {

inline constexpr std::size_t kInstanceResultBytes = 300;
inline constexpr std::size_t kFirstLineBytes = 80;
// Edit and Write lines up to 99 bytes, other tools' up to 79, shown whole.
inline constexpr std::size_t kEditLineLimit = 100;
inline constexpr std::size_t kOtherLineLimit = 80;

// The text before the first line feed, without one carriage return before
// it; nullopt for an empty content.
inline std::optional<std::string_view> first_line(std::string_view content) {
  if (content.empty()) return std::nullopt;
  std::string_view line = content.substr(0, content.find('\n'));
  if (line.size() < content.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

inline const content::Text* text_of(const events::MessageSent& message) {
  return std::get_if<content::Text>(&message.content.value);
}

inline bool is_prompt(const AgentEvent& event) {
  const auto* message = event.get_if<events::MessageSent>();
  if (!message || message->from != "user") return false;
  const auto* text = text_of(*message);
  return text && !text->text.empty();
}

// A prompt's window ends at the next start, completion or user message of
// any content; a failure does not end it.
inline bool ends_window(const AgentEvent& event) {
  if (event.is<events::Started>() || event.is<events::Completed>()) return true;
  const auto* message = event.get_if<events::MessageSent>();
  return message && message->from == "user";
}

// Where a list of tool instances stands: the next event to read and the
// calls still open, by agent.
struct ToolInstanceCursor {
  std::size_t next = 0;
  std::map<std::string_view, const events::ToolCallStart*> open;
};

// One row per finished tool call, in key order (see base/json_rows.h), from
// the event at `at` on, until `enough()` holds before an event is read;
// true once every event is read.
template <class List, class Enough>
bool tool_instances(List& rows, const KeptEvents& events, ToolInstanceCursor& at, Enough&& enough) {
  // Paired per agent: a second start of one agent replaces its open call, and
  // an end consumes the open call whatever tool it names.
  auto& open = at.open;
  while (at.next < events.size()) {
    if (enough()) return false;
    const std::size_t i = at.next++;
    if (const auto* start = events[i].get_if<events::ToolCallStart>()) {
      open.insert_or_assign(start->agent_id, start);
      continue;
    }
    const auto* end = events[i].get_if<events::ToolCallEnd>();
    if (!end) continue;
    const events::ToolCallStart* call = nullptr;
    if (auto it = open.find(end->agent_id); it != open.end()) {
      call = it->second;
      open.erase(it);
    }
    auto row = rows.row();
    row.text_with("args_display", [&](std::string& out) {
      if (call && call->tool == end->tool) {
        append_tool_target(out, end->tool, call->args);
      } else {
        append_tool_result_summary(out, end->tool, end->result.content);
      }
    });
    row.number("duration_ms", end->result.duration_ms);
    row.flag("is_error", end->result.is_error);
    row.text_with("result", [&](std::string& out) {
      append_cut_naming_total(out, end->result.content, kInstanceResultBytes);
    });
    row.number("result_full_len", end->result.content.size());
    row.number("seq", i + 1);
    row.date_time("time", end->timestamp);
    row.number("token_count", end->result.token_count);
    row.text("tool", end->tool);
  }
  return true;
}

template <class List>
void tool_instances(List& rows, const KeptEvents& events) {
  ToolInstanceCursor at;
  tool_instances(rows, events, at, [] { return false; });
}

// Where a list of prompt instances stands: the next event to read and the
// prompts written.
struct PromptInstanceCursor {
  std::size_t next = 0;
  std::uint64_t number = 0;
};

// One row per prompt with what followed it in its window, in key order, from
// the event at `at` on, until `enough()` holds before an event is read; true
// once every event is read.
template <class List, class Enough>
bool prompt_instances(List& rows, const KeptEvents& events, PromptInstanceCursor& at, Enough&& enough) {
  std::vector<const events::ToolCallEnd*> tools_after;
  while (at.next < events.size()) {
    if (enough()) return false;
    const std::size_t p = at.next++;
    if (!is_prompt(events[p])) continue;
    const auto& message = *events[p].get_if<events::MessageSent>();
    const std::string& text = text_of(message)->text;

    tools_after.clear();
    std::uint64_t following_tokens = 0;
    for (std::size_t w = p + 1; w < events.size() && !ends_window(events[w]); ++w) {
      if (const auto* end = events[w].get_if<events::ToolCallEnd>()) {
        tools_after.push_back(end);
      } else if (const auto* usage = events[w].get_if<events::TokenUsage>()) {
        following_tokens = saturating_sum({following_tokens, usage->input, usage->output});
      }
    }

    auto row = rows.row();
    row.number("estimated_input_tokens", quarter_rounded_up(text.size()));
    if (tools_after.empty()) {
      row.null("first_response_latency_ms");
    } else {
      row.number("first_response_latency_ms", tools_after.front()->result.duration_ms);
    }
    row.number("following_tokens", following_tokens);
    row.number("following_tool_calls", tools_after.size());
    row.number("index", ++at.number);
    row.number("seq", p + 1);
    row.text("text", text);
    row.number("text_len", text.size());
    row.date_time("time", message.timestamp);
    row.objects("tools_after", tools_after, [](auto& item, const events::ToolCallEnd* end) {
      item.number("duration_ms", end->result.duration_ms);
      item.flag("is_error", end->result.is_error);
      item.text("tool", end->tool);
    });
  }
  return true;
}

template <class List>
void prompt_instances(List& rows, const KeptEvents& events) {
  PromptInstanceCursor at;
  prompt_instances(rows, events, at, [] { return false; });
}

}  // namespace morva::server::tool_instances_rows
