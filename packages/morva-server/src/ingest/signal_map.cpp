#include "ingest/signal_map.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace morva::server {

namespace {

namespace ev = morva::events;

// Cost figures of the signal: a flat price per token of tool output, and
// input/output prices per million tokens of a usage report.
constexpr double kToolCostPerToken = 0.000003;
constexpr double kInputPricePerMillion = 3.0;
constexpr double kOutputPricePerMillion = 15.0;

Json real(double value) { return std::isfinite(value) ? Json(value) : Json(); }

// Whole milliseconds since 1970, the sub-millisecond part floored (nanos are
// never negative, so an instant before 1970 floors away from zero). Saturates
// instead of overflowing for instants no clock produces.
std::int64_t timestamp_ms(Timestamp t) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(t.seconds, std::int64_t{1000}, &ms)) {
    return t.seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
  }
  std::int64_t total = 0;
  if (__builtin_add_overflow(ms, static_cast<std::int64_t>(t.nanos / 1'000'000), &total)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return total;
}

// A text member of the tool arguments, when they are an object holding a string there.
const std::string* argument_text(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

Json text_or_null(const std::string* text) { return text ? Json(*text) : Json(); }

std::optional<Json> signal_of(const ev::Started& e) {
  return Json{{"original_task", e.task}, {"task", e.task}, {"content", e.task}};
}

std::optional<Json> signal_of(const ev::Completed& e) {
  // Case-sensitive on purpose: "Error" alone is not a gap. An empty gap is
  // ignored by the compliance detector.
  const bool errors = e.summary.find("error") != std::string::npos;
  return Json{{"compliance_gap", errors ? "Errors in session" : ""}, {"current_output", e.summary}};
}

std::optional<Json> signal_of(const ev::Failed& e) {
  return Json{{"compliance_gap", e.error}, {"current_output", e.error}, {"quality_score", 0.0}};
}

std::optional<Json> signal_of(const ev::Forked& e) {
  return Json{{"waiting_agent", e.child_id},
              {"waiting_for", e.task},
              {"wait_duration_secs", 0},
              {"msg_timestamp_ms", timestamp_ms(e.timestamp)},
              {"resource", "subagent"}};
}

std::optional<Json> signal_of(const ev::ToolCallStart& e) {
  const std::string* file_path = argument_text(e.args, "file_path");
  const std::string* command = argument_text(e.args, "command");
  return Json{{"tool_name", e.tool},
              {"tool", e.tool},
              {"file_path", text_or_null(file_path)},
              {"file_reference", text_or_null(file_path)},
              {"command", text_or_null(command)},
              {"content", command ? *command : std::string()},
              {"msg_timestamp_ms", timestamp_ms(e.timestamp)},
              {"resource", "tool_call"},
              {"usage_pct", 0.0}};
}

std::optional<Json> signal_of(const ev::ToolCallEnd& e) {
  return Json{{"tool_name", e.tool},
              {"tool", e.tool},
              {"content", e.result.content},
              {"output", e.result.content},
              {"quality_score", e.result.is_error ? 0.3 : 0.9},
              {"msg_timestamp_ms", timestamp_ms(e.timestamp)},
              {"cost_per_turn", real(static_cast<double>(e.result.token_count) * kToolCostPerToken)}};
}

std::optional<Json> signal_of(const ev::MessageSent& e) {
  const auto* text = std::get_if<content::Text>(&e.content.value);
  if (!text) return std::nullopt;
  return Json{{"content", text->text},
              {"original_task", text->text},
              {"current_output", text->text},
              {"agent_output", text->text},
              {"msg_timestamp_ms", timestamp_ms(e.timestamp)}};
}

std::optional<Json> signal_of(const ev::TokenUsage& e) {
  // The sum wraps past 2^64 - 1, as the text has always shown it.
  const std::uint64_t total = e.input + e.output;
  const double cost = (static_cast<double>(e.input) * kInputPricePerMillion +
                       static_cast<double>(e.output) * kOutputPricePerMillion) /
                      1'000'000.0;
  return Json{{"model", e.model},
              {"task", std::to_string(total) + " tokens used"},
              {"msg_timestamp_ms", timestamp_ms(e.timestamp)},
              {"cost_per_turn", real(cost)},
              {"quality_score", e.output > 0 ? 0.8 : 0.5}};
}

std::optional<Json> signal_of(const ev::ContextPressure& e) {
  return Json{{"context_pressure", real(e.current_ratio)},
              {"context_ratio", real(e.current_ratio)},
              {"usage_pct", real(e.current_ratio * 100.0)},
              {"resource", "context_window"},
              {"msg_timestamp_ms", timestamp_ms(e.timestamp)}};
}

std::optional<Json> signal_of(const ev::OutputDelta& e) {
  if (e.text.empty()) return std::nullopt;
  return Json{{"agent_output", e.text},
              {"content", e.text},
              {"current_output", e.text},
              {"msg_timestamp_ms", timestamp_ms(e.timestamp)},
              {"quality_score", 0.7}};
}

// Thinking, cached calls, received messages, state transitions and completed
// output carry nothing a detector reads.
template <class Other>
std::optional<Json> signal_of(const Other&) {
  return std::nullopt;
}

}  // namespace

std::optional<Json> event_detection_signal(const AgentEvent& event) {
  return std::visit([](const auto& variant) { return signal_of(variant); }, event.value);
}

}  // namespace morva::server
