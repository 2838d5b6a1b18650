#include "ingest/signal_map.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "morva/model/signal_keys.h"

namespace morva::server {

namespace {

namespace ev = morva::events;
// The members detectors read are named constants: a key typed wrong here
// fails to compile.
namespace key = morva::signal_key;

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
  return Json{{key::kOriginalTask.text, e.task},
              {key::kTask.text, e.task},
              {key::kContent.text, e.task}};
}

std::optional<Json> signal_of(const ev::Completed& e) {
  // Case-sensitive on purpose: "Error" alone is not a gap. An empty gap is
  // ignored by the compliance detector.
  const bool errors = e.summary.find("error") != std::string::npos;
  return Json{{key::kComplianceGap.text, errors ? "Errors in session" : ""},
              {key::kCurrentOutput.text, e.summary}};
}

std::optional<Json> signal_of(const ev::Failed& e) {
  return Json{{key::kComplianceGap.text, e.error},
              {key::kCurrentOutput.text, e.error},
              {key::kQualityScore.text, 0.0}};
}

std::optional<Json> signal_of(const ev::Forked& e) {
  return Json{{key::kWaitingAgent.text, e.child_id},
              {key::kWaitingFor.text, e.task},
              {key::kWaitDurationSecs.text, 0},
              {key::kMsgTimestampMs.text, timestamp_ms(e.timestamp)},
              {key::kResource.text, "subagent"}};
}

std::optional<Json> signal_of(const ev::ToolCallStart& e) {
  const std::string* file_path = argument_text(e.args, "file_path");
  const std::string* command = argument_text(e.args, "command");
  return Json{{key::kToolName.text, e.tool},
              {key::kTool.text, e.tool},
              {key::kFilePath.text, text_or_null(file_path)},
              {key::kFileReference.text, text_or_null(file_path)},
              {"command", text_or_null(command)},
              {key::kContent.text, command ? *command : std::string()},
              {key::kMsgTimestampMs.text, timestamp_ms(e.timestamp)},
              {key::kResource.text, "tool_call"},
              {key::kUsagePct.text, 0.0}};
}

std::optional<Json> signal_of(const ev::ToolCallEnd& e) {
  return Json{{key::kToolName.text, e.tool},
              {key::kTool.text, e.tool},
              {key::kContent.text, e.result.content},
              {key::kOutput.text, e.result.content},
              {key::kQualityScore.text, e.result.is_error ? 0.3 : 0.9},
              {key::kMsgTimestampMs.text, timestamp_ms(e.timestamp)},
              {key::kCostPerTurn.text,
               real(static_cast<double>(e.result.token_count) * kToolCostPerToken)}};
}

std::optional<Json> signal_of(const ev::MessageSent& e) {
  const auto* text = std::get_if<content::Text>(&e.content.value);
  if (!text) return std::nullopt;
  return Json{{key::kContent.text, text->text},
              {key::kOriginalTask.text, text->text},
              {key::kCurrentOutput.text, text->text},
              {key::kAgentOutput.text, text->text},
              {key::kMsgTimestampMs.text, timestamp_ms(e.timestamp)}};
}

std::optional<Json> signal_of(const ev::TokenUsage& e) {
  // The sum wraps past 2^64 - 1, as the text has always shown it.
  const std::uint64_t total = e.input + e.output;
  const double cost = (static_cast<double>(e.input) * kInputPricePerMillion +
                       static_cast<double>(e.output) * kOutputPricePerMillion) /
                      1'000'000.0;
  return Json{{key::kModel.text, e.model},
              {key::kTask.text, std::to_string(total) + " tokens used"},
              {key::kMsgTimestampMs.text, timestamp_ms(e.timestamp)},
              {key::kCostPerTurn.text, real(cost)},
              {key::kQualityScore.text, e.output > 0 ? 0.8 : 0.5}};
}

std::optional<Json> signal_of(const ev::ContextPressure& e) {
  return Json{{key::kContextPressure.text, real(e.current_ratio)},
              {"context_ratio", real(e.current_ratio)},
              {key::kUsagePct.text, real(e.current_ratio * 100.0)},
              {key::kResource.text, "context_window"},
              {key::kMsgTimestampMs.text, timestamp_ms(e.timestamp)}};
}

std::optional<Json> signal_of(const ev::OutputDelta& e) {
  if (e.text.empty()) return std::nullopt;
  return Json{{key::kAgentOutput.text, e.text},
              {key::kContent.text, e.text},
              {key::kCurrentOutput.text, e.text},
              {key::kMsgTimestampMs.text, timestamp_ms(e.timestamp)},
              {key::kQualityScore.text, 0.7}};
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
