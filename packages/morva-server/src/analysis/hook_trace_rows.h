// The rows of the hook trace's groups, described once for any row writer (base/json_rows.h):
// hook_trace.cpp writes them as text; the tests build the same rows as JSON
// values to compare the text with.
#pragma once

#include "analysis/hook_trace.h"
#include <array>
#include <map>
#include <vector>
#include <string_view>
#include "analysis/event_timeline.h"
#include "base/json_rows.h"
#include "analysis/report_text.h"
#include "morva/model/timestamp.h"

namespace morva::server::hook_trace_rows {

// Tool results and message texts in trace rows are cut to this many bytes, with
// append_cut_with_ellipsis marking the cut.
inline constexpr std::size_t kPreviewBytes = 200;

// A hook the trace lists first, with the description its group shows.
struct KnownHook {
  std::string_view name;
  std::string_view description;
};

// Listed in this order; any other name follows as a "Hook event".
inline constexpr std::array<KnownHook, 14> kKnownHooks = {{
    {"SessionStart", "Session begins \u2014 first contact from agent"},
    {"UserPromptSubmit", "User submitted a prompt/message"},
    {"PreToolUse", "Tool is about to be called (before execution)"},
    {"PostToolUse", "Tool finished executing (result available)"},
    {"PostToolUseFailure", "Tool execution failed"},
    {"PreCompact", "Context compaction about to occur"},
    {"PostCompact", "Other event"},
    {"Notification", "Agent sent a notification"},
    {"SubagentStart", "Subagent was forked/spawned"},
    {"SubagentStop", "Subagent finished"},
    {"Transcript", "Transcript summary data received (tokens, model)"},
    {"SessionEnd", "Session ended normally"},
    {"Stop", "Agent was stopped"},
    {"StopFailure", "Session ended with error"},
}};

// The description for every group whose name is not in kKnownHooks.
inline constexpr std::string_view kOtherHookDescription = "Hook event";

// The members of an event's row, in key order (see base/json_rows.h).
template <class Row>
void trace_row(Row& row, std::uint64_t position, const AgentEvent& event) {
  // Set here, but the last branch below leaves it out of its row.
  const Timestamp time = event.timestamp();
  // The same position + 1 as in the timeline, so an event carries the same "seq" in both lists
  // even where the timeline drops rows.
  const std::uint64_t seq = position + 1;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::Started>) {
          row.text("detail", e.task);
          row.number("seq", seq);
          row.date_time("time", time);
        } else if constexpr (std::is_same_v<E, events::Completed>) {
          row.text("detail", e.summary);
          row.number("seq", seq);
          row.date_time("time", time);
        } else if constexpr (std::is_same_v<E, events::Failed>) {
          row.text("detail", e.error);
          row.number("seq", seq);
          row.date_time("time", time);
        } else if constexpr (std::is_same_v<E, events::Forked>) {
          row.text("child", e.child_id);
          row.number("seq", seq);
          row.text("task", e.task);
          row.date_time("time", time);
        } else if constexpr (std::is_same_v<E, events::ToolCallStart>) {
          row.text_with("args_display", [&](std::string& out) { append_tool_target(out, e.tool, e.args); });
          row.number("seq", seq);
          row.date_time("time", time);
          row.text("tool", e.tool);
        } else if constexpr (std::is_same_v<E, events::ToolCallEnd>) {
          row.number("duration_ms", e.result.duration_ms);
          row.flag("is_error", e.result.is_error);
          row.text_with("result_preview", [&](std::string& out) {
            append_cut_with_ellipsis(out, e.result.content, kPreviewBytes);
          });
          row.number("seq", seq);
          row.date_time("time", time);
          row.number("token_count", e.result.token_count);
          row.text("tool", e.tool);
        } else if constexpr (std::is_same_v<E, events::MessageSent>) {
          // Unlike the timeline, a message without text still gets a row here, with an empty
          // "text".
          const auto* text = std::get_if<content::Text>(&e.content.value);
          row.text("from", e.from);
          row.number("seq", seq);
          row.text_with("text", [&](std::string& out) {
            if (text) append_cut_with_ellipsis(out, text->text, kPreviewBytes);
          });
          row.date_time("time", time);
        } else if constexpr (std::is_same_v<E, events::TokenUsage>) {
          row.number("input", e.input);
          row.text("model", e.model);
          row.number("output", e.output);
          row.number("seq", seq);
          row.date_time("time", time);
        } else if constexpr (std::is_same_v<E, events::ContextPressure>) {
          row.number("pressure_pct", pressure_percent(e.current_ratio));
          row.number("seq", seq);
          row.date_time("time", time);
        } else {
          // Output deltas also land here, as does any other variant: the row holds the event's
          // debug text and has no "time" member.
          row.text("detail", event.debug_text());
          row.number("seq", seq);
        }
      },
      event.value);
}

// Only "Other" falls outside kKnownHooks, so those events form a trailing "Hook event" group.
// PostCompact, SubagentStop and Stop are never derived and appear only through stored names.
inline std::string_view derived_name(const AgentEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string_view {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::Started>) return "SessionStart";
        else if constexpr (std::is_same_v<E, events::Completed>) return "SessionEnd";
        else if constexpr (std::is_same_v<E, events::Failed>) return "StopFailure";
        else if constexpr (std::is_same_v<E, events::Forked>) return "SubagentStart";
        else if constexpr (std::is_same_v<E, events::ToolCallStart>) return "PreToolUse";
        else if constexpr (std::is_same_v<E, events::ToolCallEnd>)
          return e.result.is_error ? "PostToolUseFailure" : "PostToolUse";
        else if constexpr (std::is_same_v<E, events::MessageSent>) return "UserPromptSubmit";
        else if constexpr (std::is_same_v<E, events::TokenUsage>) return "Transcript";
        else if constexpr (std::is_same_v<E, events::ContextPressure>) return "PreCompact";
        else if constexpr (std::is_same_v<E, events::OutputDelta>) return "Notification";
        else return "Other";
      },
      event.value);
}

// One group of the trace: a hook and the positions of its events.
struct HookGroup {
  // Views into the events' stored names or into literals, so a group must not outlive `events`.
  std::string_view name;
  std::string_view description;
  std::vector<std::size_t> positions;
};

// The groups in the trace's order: the known hooks in their order, then the
// others by name. Names are views into `events` (or literals).
inline std::vector<HookGroup> hook_groups(const KeptEvents& events) {
  // A single unnamed event switches the whole trace to derived names, so stored and derived names
  // never mix.
  const bool stored_names = events.every_event_named();
  // Sorted by name, so the groups after the known ones come in a stable order.
  std::map<std::string_view, std::vector<std::size_t>> positions_by_hook;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Dereferencing the stored name depends on every_event_named having held.
    const std::string_view name = stored_names ? std::string_view(*events.hook_name(i)) : derived_name(events[i]);
    positions_by_hook[name].push_back(i);
  }
  std::vector<HookGroup> groups;
  // Known hooks come first in table order, and a known hook with no events gets no group.
  for (const KnownHook& hook : kKnownHooks) {
    auto it = positions_by_hook.find(hook.name);
    if (it == positions_by_hook.end()) continue;
    groups.push_back({hook.name, hook.description, std::move(it->second)});
    // Erasing leaves only the unknown names in the map for the loop below.
    positions_by_hook.erase(it);
  }
  // The remaining names follow in ascending byte order, each with the generic description.
  for (auto& [name, positions] : positions_by_hook) groups.push_back({name, kOtherHookDescription, std::move(positions)});
  return groups;
}

template <class List>
void hook_trace(List& out, const KeptEvents& events) {
  // Each group's members go in ascending key order ("count", "description", "events", "hook"), as
  // the row writers require; its events follow list order.
  for (const HookGroup& hook : hook_groups(events)) {
    auto group = out.row();
    group.number("count", hook.positions.size());
    group.text("description", hook.description);
    group.objects("events", hook.positions, [&](auto& row, std::size_t i) { trace_row(row, i, events[i]); });
    group.text("hook", hook.name);
  }
}

}  // namespace morva::server::hook_trace_rows
