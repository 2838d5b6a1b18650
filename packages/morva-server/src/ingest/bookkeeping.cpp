/*
 * Applies one hook envelope to a session's record: its status, its stop or failure reason, its
 * task text, and the counters and histories each hook kind feeds. apply_bookkeeping runs these
 * steps in a fixed order: start, stop, failure, task, then the hook's own row. The road's flags
 * decide which details are recorded. Counters are raised with saturating adds.
 */
#include "ingest/bookkeeping.h"

#include <string>

#include "session/session_lists.h"
#include "ingest/status.h"
#include "base/json_reads.h"

namespace morva::server {

namespace {

std::string stop_reason_of(const HookEnvelope& envelope) {
  const Json& payload = envelope.payload;
  // A present "stop_reason" hides "reason", whatever it holds.
  if (auto reason = first_present_text(payload, "stop_reason", "reason")) {
    // A present reason is cut to kMaxStopReasonBytes; without one, the reason names the hook.
    return stored_text(*reason, kMaxStopReasonBytes);
  }
  return "Session ended via " + stored_name(envelope.hook_name);
}

void stop(Session& session, const HookEnvelope& envelope, const IngestRoad& road,
          const IngestSources& sources) {
  session.status = SessionStatus::Completed;
  session.completed_at = sources.now();
  // Status and completion time are set whatever the road says; only the reason, model and token
  // totals depend on it.
  if (!road.stop_records_details) return;
  std::string reason = stop_reason_of(envelope);
  if (!session.model_name) session.model_name = default_model_from_env(sources.env);
  // Tokens are estimated only when both totals are still zero. With 12 events and 3 tool calls,
  // the reason gains " (tokens estimated from 12 events, 3 tool calls)".
  if (session.total_input_tokens == 0 && session.total_output_tokens == 0) {
    const TokenEstimate estimate = estimate_session_tokens(session);
    session.total_input_tokens = estimate.input;
    session.total_output_tokens = estimate.output;
    reason += " (tokens estimated from " + std::to_string(session.event_count) + " events, " +
              std::to_string(total_tool_calls(session)) + " tool calls)";
  }
  session.stop_reason = std::move(reason);
}

void fail(Session& session, const HookEnvelope& envelope, const IngestRoad& road, const IngestSources& sources) {
  session.status = SessionStatus::Failed;
  session.completed_at = sources.now();
  if (!road.failure_records_reason) return;
  if (auto error = text_of(envelope.payload, "error")) {
    session.stop_reason = "Failed: " + stored_text(*error, kMaxStopReasonBytes);
  } else {
    // A failure without "error" clears any earlier reason, including one that stop wrote for the
    // same envelope.
    session.stop_reason.reset();
  }
}

std::string_view counted_tool(const HookEnvelope& envelope, const IngestRoad& road) {
  // The envelope's tool name counts only when the road says so and it is non-empty; otherwise the
  // payload's "tool_name" is used, or "unknown".
  if (road.envelope_tool_name_first && !envelope.tool_name.empty()) return envelope.tool_name;
  return text_of(envelope.payload, "tool_name").value_or("unknown");
}

void hook_row(Session& session, const HookEnvelope& envelope, const IngestRoad& road) {
  const std::string_view hook = envelope.hook_name;
  const Json& payload = envelope.payload;
  if (hook == "PreCompact") {
    if (auto ratio = ratio_of(payload, "context_ratio")) {
      push_capped(session.context_pressure_history, *ratio, kKeptPressureReadings);
    }
  } else if (hook == "SessionStart") {
    auto model = text_of(payload, "model");
    // The first usable model is kept; an empty name or "unknown" leaves the field open for a later
    // hook.
    if (!session.model_name && model && !model->empty() && *model != "unknown") session.model_name = stored_name(*model);
  } else if (hook == "PostToolUse") {
    count_tool_call(session, counted_tool(envelope, road), flag_of(payload, "is_error"));
    if (auto duration = count_of(payload, "duration_ms")) add_saturating(session.total_duration_ms, *duration);
    if (const Json* usage = json_member(payload, "usage")) {
      if (auto input = count_of(*usage, "input_tokens")) add_saturating(session.total_input_tokens, *input);
      if (auto output = count_of(*usage, "output_tokens")) add_saturating(session.total_output_tokens, *output);
    }
  } else if (hook == "PostToolUseFailure") {
    // A failed tool use counts as an error call and adds no duration or usage.
    count_tool_call(session, counted_tool(envelope, road), true);
  } else if (hook == "SubagentStart") {
    add_saturating(session.subagent_count, 1);
  } else if (hook == "UserPromptSubmit") {
    add_saturating(session.user_prompt_count, 1);
    if (auto prompt = text_of(payload, "prompt"); prompt && !prompt->empty()) {
      session.prompt_history.push(std::string(*prompt), kKeptPrompts);
    }
  }
}

}  // namespace

void apply_bookkeeping(Session& session, const HookEnvelope& envelope, const IngestRoad& road,
                       const IngestSources& sources) {
  // Only a Pending session becomes Running, so a late start does not reopen a completed or failed
  // one.
  if (envelope.starts_session && session.status == SessionStatus::Pending) session.status = SessionStatus::Running;
  if (envelope.stops_session) stop(session, envelope, road, sources);
  // Runs after stop, so an envelope that both stops and is a StopFailure ends the session Failed.
  if (envelope.hook_name == "StopFailure") fail(session, envelope, road, sources);
  // Any hook's "prompt" can set the task, but only while the task still equals kLiveSessionTask.
  if (auto prompt = text_of(envelope.payload, "prompt");
      prompt && !prompt->empty() && session.task == kLiveSessionTask) {
    session.task = stored_text(*prompt, kMaxTaskBytes);
  }
  hook_row(session, envelope, road);
}

}  // namespace morva::server
