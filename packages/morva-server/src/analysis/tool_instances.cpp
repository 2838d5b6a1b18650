#include "analysis/tool_instances.h"

#include <map>
#include <optional>

#include "analysis/event_timeline.h"
#include "analysis/report_text.h"
#include "morva/model/saturating.h"
#include "morva/model/timestamp.h"

namespace morva::server {

namespace {

constexpr std::size_t kInstanceResultBytes = 300;
constexpr std::size_t kFirstLineBytes = 80;
// Edit and Write lines up to 99 bytes, other tools' up to 79, shown whole.
constexpr std::size_t kEditLineLimit = 100;
constexpr std::size_t kOtherLineLimit = 80;

// The text before the first line feed, without one carriage return before
// it; nullopt for an empty content.
std::optional<std::string_view> first_line(std::string_view content) {
  if (content.empty()) return std::nullopt;
  std::string_view line = content.substr(0, content.find('\n'));
  if (line.size() < content.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

struct OpenCall {
  std::string tool;
  Json args;
};

const content::Text* text_of(const events::MessageSent& message) {
  return std::get_if<content::Text>(&message.content.value);
}

bool is_prompt(const AgentEvent& event) {
  const auto* message = event.get_if<events::MessageSent>();
  if (!message || message->from != "user") return false;
  const auto* text = text_of(*message);
  return text && !text->text.empty();
}

// A prompt's window ends at the next start, completion or user message of
// any content; a failure does not end it.
bool ends_window(const AgentEvent& event) {
  if (event.is<events::Started>() || event.is<events::Completed>()) return true;
  const auto* message = event.get_if<events::MessageSent>();
  return message && message->from == "user";
}

}  // namespace

std::string tool_result_summary(std::string_view tool, std::string_view content) {
  const std::string name(tool);
  const std::optional<std::string_view> line = first_line(content);
  const std::size_t length = line ? line->size() : 0;
  if (tool == "Read" || tool == "Glob" || tool == "Grep") {
    return name + ": " + cut_with_ellipsis(line.value_or(""), kFirstLineBytes);
  }
  if (tool == "Bash" || tool == "PowerShell") {
    if (length == 0) return name + " executed";
    return "$ " + cut_with_ellipsis(*line, kFirstLineBytes);
  }
  if (tool == "Edit" || tool == "Write") {
    if (length >= 1 && length < kEditLineLimit) return std::string(*line);
    return name + " completed";
  }
  if (tool == "WebFetch" || tool == "WebSearch") return name + " completed";
  if (length >= 1 && length < kOtherLineLimit) return name + ": " + std::string(*line);
  return name + " completed";
}

Json build_tool_instances(const std::vector<AgentEvent>& events) {
  // Paired per agent: a second start of one agent replaces its open call, and
  // an end consumes the open call whatever tool it names.
  std::map<std::string, OpenCall, std::less<>> open;
  Json rows = Json::array();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const auto* start = events[i].get_if<events::ToolCallStart>()) {
      open.insert_or_assign(start->agent_id, OpenCall{start->tool, start->args});
      continue;
    }
    const auto* end = events[i].get_if<events::ToolCallEnd>();
    if (!end) continue;
    std::optional<OpenCall> call;
    if (auto it = open.find(end->agent_id); it != open.end()) {
      call = std::move(it->second);
      open.erase(it);
    }
    Json row = Json::object();
    row["seq"] = std::uint64_t(i + 1);
    row["time"] = date_time_text(end->timestamp);
    row["tool"] = end->tool;
    row["args_display"] = call && call->tool == end->tool
                              ? tool_target(end->tool, call->args)
                              : tool_result_summary(end->tool, end->result.content);
    row["is_error"] = end->result.is_error;
    row["duration_ms"] = end->result.duration_ms;
    row["token_count"] = end->result.token_count;
    row["result"] = cut_naming_total(end->result.content, kInstanceResultBytes);
    row["result_full_len"] = std::uint64_t(end->result.content.size());
    rows.push_back(std::move(row));
  }
  return rows;
}

Json build_prompt_instances(const std::vector<AgentEvent>& events) {
  Json rows = Json::array();
  std::uint64_t number = 0;
  for (std::size_t p = 0; p < events.size(); ++p) {
    if (!is_prompt(events[p])) continue;
    const auto& message = *events[p].get_if<events::MessageSent>();
    const std::string& text = text_of(message)->text;

    Json tools_after = Json::array();
    Json first_latency = nullptr;
    std::uint64_t following_tokens = 0;
    for (std::size_t w = p + 1; w < events.size() && !ends_window(events[w]); ++w) {
      if (const auto* end = events[w].get_if<events::ToolCallEnd>()) {
        if (first_latency.is_null()) first_latency = end->result.duration_ms;
        tools_after.push_back(Json::object({{"tool", end->tool},
                                            {"is_error", end->result.is_error},
                                            {"duration_ms", end->result.duration_ms}}));
      } else if (const auto* usage = events[w].get_if<events::TokenUsage>()) {
        following_tokens = saturating_sum({following_tokens, usage->input, usage->output});
      }
    }

    Json row = Json::object();
    row["seq"] = std::uint64_t(p + 1);
    row["index"] = ++number;
    row["time"] = date_time_text(message.timestamp);
    row["text"] = text;
    row["text_len"] = std::uint64_t(text.size());
    row["estimated_input_tokens"] = quarter_rounded_up(text.size());
    row["following_tool_calls"] = std::uint64_t(tools_after.size());
    row["following_tokens"] = following_tokens;
    row["first_response_latency_ms"] = std::move(first_latency);
    row["tools_after"] = std::move(tools_after);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json prompt_chunk_json(const std::string& text, std::uint64_t position) {
  Json row = Json::object();
  row["index"] = position + 1;
  row["text"] = text;
  row["length"] = std::uint64_t(text.size());
  row["estimated_tokens"] = quarter_rounded_up(text.size());
  return row;
}

}  // namespace morva::server
