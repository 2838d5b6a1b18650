#include "analysis/session_analysis.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "analysis/detection_details.h"
#include "analysis/event_timeline.h"
#include "analysis/hook_trace.h"
#include "analysis/model_pricing.h"
#include "analysis/session_statistics.h"
#include "analysis/token_analysis.h"
#include "analysis/tool_instances.h"
#include "ingest/usage.h"
#include "morva/model/saturating.h"

namespace morva::server {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

// Recommendation thresholds.
constexpr std::uint64_t kManyTokens = 1000;
constexpr double kLowCacheHitPct = 20.0;
constexpr double kHighErrorShare = 0.1;
constexpr double kHighMeanPressure = 0.75;
constexpr std::uint64_t kManySubagents = 5;
constexpr std::uint64_t kManyEvents = 100;

// Room for the members other than the lists, which are rarely longer: the
// document is laid out in the lists' own buffer.
constexpr std::size_t kMembersTextGuess = 65536;
// What the lists' rows of one event take besides a tool result: names, times,
// icons and short texts, about 250 bytes in the timeline, 100 in the hook
// trace and 200 in a tool instance.
constexpr std::size_t kRowTextGuess = 512;
// The most of one tool result the lists show: 500 bytes in the timeline, 200
// in the hook trace, 300 in the tool instances.
constexpr std::size_t kResultTextGuess = 1000;

Json optional_text_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json session_summary_counts(const Session& s) {
  Json out = Json::object();
  out["total_events"] = s.event_count;
  out["user_prompts"] = s.user_prompt_count;
  out["subagents_spawned"] = s.subagent_count;
  out["total_detections"] = std::uint64_t(s.detections.size());
  out["total_interventions"] = std::uint64_t(s.interventions.size());
  out["total_observations"] = std::uint64_t(s.observations.size());
  out["total_strategies"] = std::uint64_t(s.strategy_results.size());
  return out;
}

}  // namespace

std::int64_t duration_secs(Timestamp start, Timestamp end) {
  // Seconds and nanoseconds apart: one nanosecond count overflows 64 bits
  // for spans of a few centuries, which loaded files can hold.
  std::int64_t secs = end.seconds - start.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(end.nanos) - start.nanos;
  secs += nanos / kNanosPerSecond;  // leap-second nanos may exceed one second
  const std::int64_t rest = nanos % kNanosPerSecond;
  if (secs > 0 && rest < 0) secs -= 1;
  if (secs < 0 && rest > 0) secs += 1;
  return secs;
}

std::string format_duration(std::int64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
}

std::string stop_analysis_text(const Session& s) {
  if (!s.stop_reason) {
    if (s.status == SessionStatus::Running) return "\U0001F7E2 Still running";
  } else if (s.status == SessionStatus::Completed) {
    return "\u2705 Completed: " + *s.stop_reason;
  } else if (s.status == SessionStatus::Failed) {
    return "\u274C Failed: " + *s.stop_reason;
  }
  return fmt::format("Status: {}", session_status_debug_name(s.status));
}

std::string health_verdict_text(const Session& s) {
  if (!s.health_score) return "No health data yet";
  const double overall = s.health_score->overall;  // NaN passes every test below
  if (overall > 0.8) return "Healthy \u2014 agent performing well across all dimensions";
  if (overall > 0.6) return "Moderate \u2014 some dimensions need attention";
  if (overall > 0.4) return "Degraded \u2014 multiple issues detected";
  return "Critical \u2014 agent requires immediate intervention";
}

std::vector<std::string> session_recommendations(const Session& s) {
  std::vector<std::string> out;
  const std::uint64_t tokens = saturating_add(s.total_input_tokens, s.total_output_tokens);
  if (tokens > kManyTokens && cache_hit_percent(s) < kLowCacheHitPct) {
    out.emplace_back("Low cache hit rate \u2014 enable prompt caching to reduce costs");
  }
  const std::uint64_t errors = total_tool_errors(s);
  const std::uint64_t calls = total_tool_calls(s);
  // Errors without any call still count, against one call.
  const double error_share =
      static_cast<double>(errors) / static_cast<double>(calls == 0 ? 1 : calls);
  if (errors > 0 && error_share > kHighErrorShare) {
    out.emplace_back("High tool error rate \u2014 review tool definitions and error handling");
  }
  if (mean_pressure(s) > kHighMeanPressure) {
    out.emplace_back("Context pressure consistently high \u2014 compact more aggressively");
  }
  if (s.subagent_count > kManySubagents) {
    out.emplace_back("High subagent spawn count \u2014 consider consolidating tasks");
  }
  if (s.event_count > kManyEvents && s.detections.empty()) {
    out.emplace_back("No issues detected across many events \u2014 agent is running well");
  }
  return out;
}

Json analysis_report_members(const Session& s, const Clock& now, std::uint64_t event_count, KeptMembers kept) {
  const std::int64_t secs = duration_secs(s.created_at, s.completed_at ? *s.completed_at : now());

  Json out = Json::object();
  out["session_id"] = s.id;
  out["task"] = s.task;
  out["agent_type"] = s.agent_type;
  out["preset"] = s.preset;
  out["status"] = session_status_to_json(s.status);
  out["duration_secs"] = secs;
  out["duration_display"] = format_duration(secs);
  out["model"] = optional_text_json(s.model_name);
  out["model_family"] = model_pricing(pricing_model_name(s)).family;
  out["stop_reason"] = optional_text_json(s.stop_reason);
  out["stop_analysis"] = stop_analysis_text(s);
  out["health_verdict"] = health_verdict_text(s);
  out["health_score"] = s.health_score ? s.health_score->to_json() : Json(nullptr);
  out["token_analysis"] = token_analysis_json(s);
  out["tool_summary"] = tool_summary_json(s);
  out["context_analysis"] = context_analysis_json(s);
  out["session_summary"] = session_summary_counts(s);
  out["event_count"] = event_count;
  if (kept == KeptMembers::Value) {
    Json prompt_history = Json::array();
    for (std::size_t i = 0; i < s.prompt_history.size(); ++i) {
      prompt_history.push_back(prompt_chunk_json(s.prompt_history[i], i));
    }
    out["prompt_history"] = std::move(prompt_history);
    out["detector_report"] = build_detection_summary(s.detections, s.interventions, s.strategy_results);
    out["detection_details"] = Json(s.detections);
    out["intervention_details"] = Json(s.interventions);
    out["strategy_details"] = Json(s.strategy_results);
  } else {
    for (std::string_view key : kKeptMemberKeys) out[std::string(key)] = nullptr;
  }
  out["observation_details"] = build_observation_details(s.observations.items());
  out["recommendations"] = session_recommendations(s);
  // Held in key order among the other members; each form writes them its way.
  for (std::string_view key : kAnalysisListKeys) out[std::string(key)] = nullptr;
  return out;
}

namespace {

constexpr const char* kEventLog = "event_log";
constexpr const char* kHookTrace = "hook_trace";
constexpr const char* kToolInstances = "tool_instances";
constexpr const char* kPromptInstances = "prompt_instances";

}  // namespace

AnalysisReport build_analysis_report(const Session& s, const Clock& now) {
  // One buffer for the four lists, allocated once: a long session's lists run
  // to megabytes, and every doubling of a buffer copies them into fresh pages.
  AnalysisReport report;
  std::string& out = report.lists;
  std::size_t guess = 0;
  for (const AgentEvent& event : s.events) {
    guess += kRowTextGuess;
    if (const auto* end = event.get_if<events::ToolCallEnd>()) {
      guess += std::min(end->result.content.size(), kResultTextGuess);
    }
  }
  out.reserve(guess + kMembersTextGuess);
  auto write = [&](std::size_t slot, const char* key, auto&& fill) {
    const std::size_t begin = out.size();
    fill();
    report.spans[slot] = {key, begin, out.size()};
  };
  std::uint64_t event_count = 0;
  // In key order: `text()` lays the document out by walking the members.
  write(0, kEventLog, [&] { event_count = write_event_timeline(out, s.events); });
  write(1, kHookTrace, [&] { write_hook_trace(out, s.events); });
  write(2, kPromptInstances, [&] { write_prompt_instances(out, s.events); });
  write(3, kToolInstances, [&] { write_tool_instances(out, s.events); });
  report.members = analysis_report_members(s, now, event_count);
  return report;
}

std::string_view AnalysisReport::list_text(std::string_view key) const {
  for (const Span& span : spans) {
    if (span.key == key) return std::string_view(lists).substr(span.begin, span.end - span.begin);
  }
  return {};
}

std::string AnalysisReport::text() && {
  // The members' text before each list and after the last, in key order; the
  // lists sit in `lists` in that order too.
  std::array<std::string, std::tuple_size_v<decltype(spans)> + 1> pieces;
  std::size_t slot = 0;
  pieces[0] += '{';
  for (auto member = members.begin(); member != members.end(); ++member) {
    std::string& piece = pieces[slot];
    if (member != members.begin()) piece += ',';
    append_json_string(piece, member.key());
    piece += ':';
    if (slot < spans.size() && spans[slot].key == member.key()) {
      ++slot;
    } else {
      append_json_compact(piece, member.value());
    }
  }
  assert(slot == spans.size());
  pieces[slot] += '}';

  // Spread the lists apart in their own buffer, the last first, and fill the
  // gaps: a long session's lists are megabytes, which must not be copied into
  // fresh pages a second time; `bench/analysis.sh`.
  std::size_t size = lists.size();
  for (const std::string& piece : pieces) size += piece.size();
  std::string out = std::move(lists);
  out.resize(size);
  std::size_t end = size - pieces.back().size();
  for (std::size_t i = spans.size(); i-- > 0;) {
    const std::size_t length = spans[i].end - spans[i].begin;
    std::memmove(out.data() + end - length, out.data() + spans[i].begin, length);
    end -= length + pieces[i].size();
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::memcpy(out.data() + at, pieces[i].data(), pieces[i].size());
    at += pieces[i].size();
    if (i < spans.size()) at += spans[i].end - spans[i].begin;
  }
  return out;
}

}  // namespace morva::server
