// The member names of detector signals: what watchers write into their
// observations and detectors read back. Every key is a named constant of its
// own type, and the signal readers take only that type, so a key typed wrong
// fails to compile instead of reading as "absent" for ever.
#pragma once

#include <string_view>

namespace morva {

// A signal member name. Made only from the constants below; `text` is the
// byte-exact JSON member name.
struct SignalKey {
  std::string_view text;
};

namespace signal_key {
// Cost: watcher "cost" writes them, "cost_anomaly" and "runaway_cost" read the per-turn cost.
inline constexpr SignalKey kCostPerTurn{"cost_per_turn"};
inline constexpr SignalKey kModel{"model"};
// Context: watcher "context_quality" writes the pressure, "stale_context" reads it.
inline constexpr SignalKey kContextPressure{"context_pressure"};
inline constexpr SignalKey kFilePath{"file_path"};
// Tools: watcher "security" names the tool of a dangerous call.
inline constexpr SignalKey kTool{"tool"};
inline constexpr SignalKey kToolName{"tool_name"};
// Texts scanned for secrets, injections and test runs.
inline constexpr SignalKey kContent{"content"};
inline constexpr SignalKey kOutput{"output"};
inline constexpr SignalKey kFileReference{"file_reference"};
inline constexpr SignalKey kComplianceGap{"compliance_gap"};
// Collaboration between agents.
inline constexpr SignalKey kWaitingAgent{"waiting_agent"};
inline constexpr SignalKey kWaitingFor{"waiting_for"};
inline constexpr SignalKey kWaitDurationSecs{"wait_duration_secs"};
inline constexpr SignalKey kMsgTimestampMs{"msg_timestamp_ms"};
inline constexpr SignalKey kAgentOutput{"agent_output"};
inline constexpr SignalKey kOriginalTask{"original_task"};
inline constexpr SignalKey kCurrentOutput{"current_output"};
// Task fit, quality and resources.
inline constexpr SignalKey kTask{"task"};
inline constexpr SignalKey kQualityScore{"quality_score"};
inline constexpr SignalKey kResource{"resource"};
inline constexpr SignalKey kUsagePct{"usage_pct"};
}  // namespace signal_key

}  // namespace morva
