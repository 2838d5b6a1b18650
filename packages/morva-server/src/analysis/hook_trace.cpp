#include "analysis/hook_trace.h"

#include <array>
#include <map>
#include <string_view>

#include "analysis/event_timeline.h"
#include "analysis/report_text.h"
#include "morva/model/timestamp.h"

namespace morva::server {

namespace {

constexpr std::size_t kPreviewBytes = 200;

struct KnownHook {
  std::string_view name;
  std::string_view description;
};

// Listed in this order; any other name follows as a "Hook event".
constexpr std::array<KnownHook, 14> kKnownHooks = {{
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

constexpr std::string_view kOtherHookDescription = "Hook event";

Json trace_row(std::uint64_t position, const AgentEvent& event) {
  Json row = Json::object();
  row["seq"] = position + 1;
  const std::string time = date_time_text(event.timestamp());
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::Started>) {
          row["time"] = time;
          row["detail"] = e.task;
        } else if constexpr (std::is_same_v<E, events::Completed>) {
          row["time"] = time;
          row["detail"] = e.summary;
        } else if constexpr (std::is_same_v<E, events::Failed>) {
          row["time"] = time;
          row["detail"] = e.error;
        } else if constexpr (std::is_same_v<E, events::Forked>) {
          row["time"] = time;
          row["child"] = e.child_id;
          row["task"] = e.task;
        } else if constexpr (std::is_same_v<E, events::ToolCallStart>) {
          row["time"] = time;
          row["tool"] = e.tool;
          row["args_display"] = tool_target(e.tool, e.args);
        } else if constexpr (std::is_same_v<E, events::ToolCallEnd>) {
          row["time"] = time;
          row["tool"] = e.tool;
          row["is_error"] = e.result.is_error;
          row["duration_ms"] = e.result.duration_ms;
          row["result_preview"] = cut_with_ellipsis(e.result.content, kPreviewBytes);
          row["token_count"] = e.result.token_count;
        } else if constexpr (std::is_same_v<E, events::MessageSent>) {
          const auto* text = std::get_if<content::Text>(&e.content.value);
          row["time"] = time;
          row["from"] = e.from;
          row["text"] = text ? cut_with_ellipsis(text->text, kPreviewBytes) : std::string();
        } else if constexpr (std::is_same_v<E, events::TokenUsage>) {
          row["time"] = time;
          row["input"] = e.input;
          row["output"] = e.output;
          row["model"] = e.model;
        } else if constexpr (std::is_same_v<E, events::ContextPressure>) {
          row["time"] = time;
          row["pressure_pct"] = pressure_percent(e.current_ratio);
        } else {
          row["detail"] = event.debug_text();
        }
      },
      event.value);
  return row;
}

Json group(std::string_view name, std::string_view description, Json rows) {
  Json out = Json::object();
  out["hook"] = std::string(name);
  out["description"] = std::string(description);
  out["count"] = std::uint64_t(rows.size());
  out["events"] = std::move(rows);
  return out;
}

}  // namespace

std::string derived_hook_name(const AgentEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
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

Json build_hook_trace(const std::vector<AgentEvent>& events,
                      const std::vector<std::string>& hook_names) {
  // Ingest drops a name with every event it drops, so with enough names they
  // line up with the events; fewer names cannot be paired safely.
  const bool stored_names = hook_names.size() >= events.size();
  // Sorted by name, so the groups after the known ones come in a stable order.
  std::map<std::string, Json, std::less<>> rows_by_hook;
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::string name = stored_names ? hook_names[i] : derived_hook_name(events[i]);
    auto [it, created] = rows_by_hook.try_emplace(std::move(name), Json::array());
    it->second.push_back(trace_row(i, events[i]));
  }
  Json out = Json::array();
  for (const KnownHook& hook : kKnownHooks) {
    auto it = rows_by_hook.find(hook.name);
    if (it == rows_by_hook.end()) continue;
    out.push_back(group(hook.name, hook.description, std::move(it->second)));
    rows_by_hook.erase(it);
  }
  for (auto& [name, rows] : rows_by_hook) {
    out.push_back(group(name, kOtherHookDescription, std::move(rows)));
  }
  return out;
}

}  // namespace morva::server
