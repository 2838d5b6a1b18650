// The member names of detector signals: what watchers write into their
// observations and detectors read back. Every key is a named constant of its
// own type, and the signal readers take only that type, so a key typed wrong
// fails to compile instead of reading as "absent" for ever.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace morva {

// A signal member name. Made only from the constants below; `text` is the
// byte-exact JSON member name and `id` its place in `signal_key::kAll`, which
// lets a signal list index its members by key once per pass instead of every
// detector searching every signal.
struct SignalKey {
  std::string_view text;
  std::uint8_t id;
};

namespace signal_key {
// Cost: watcher "cost" writes them, "cost_anomaly" and "runaway_cost" read the per-turn cost.
inline constexpr SignalKey kCostPerTurn{"cost_per_turn", 0};
inline constexpr SignalKey kModel{"model", 1};
// Context: watcher "context_quality" writes the pressure, "stale_context" reads it.
inline constexpr SignalKey kContextPressure{"context_pressure", 2};
inline constexpr SignalKey kFilePath{"file_path", 3};
// Tools: watcher "security" names the tool of a dangerous call.
inline constexpr SignalKey kTool{"tool", 4};
inline constexpr SignalKey kToolName{"tool_name", 5};
// Texts scanned for secrets, injections and test runs.
inline constexpr SignalKey kContent{"content", 6};
inline constexpr SignalKey kOutput{"output", 7};
inline constexpr SignalKey kFileReference{"file_reference", 8};
inline constexpr SignalKey kComplianceGap{"compliance_gap", 9};
// Collaboration between agents.
inline constexpr SignalKey kWaitingAgent{"waiting_agent", 10};
inline constexpr SignalKey kWaitingFor{"waiting_for", 11};
inline constexpr SignalKey kWaitDurationSecs{"wait_duration_secs", 12};
inline constexpr SignalKey kMsgTimestampMs{"msg_timestamp_ms", 13};
inline constexpr SignalKey kAgentOutput{"agent_output", 14};
inline constexpr SignalKey kOriginalTask{"original_task", 15};
inline constexpr SignalKey kCurrentOutput{"current_output", 16};
// Task fit, quality and resources.
inline constexpr SignalKey kTask{"task", 17};
inline constexpr SignalKey kQualityScore{"quality_score", 18};
inline constexpr SignalKey kResource{"resource", 19};
inline constexpr SignalKey kUsagePct{"usage_pct", 20};

// Every key, in id order.
inline constexpr std::array<SignalKey, 21> kAll = {
    kCostPerTurn,
    kModel,
    kContextPressure,
    kFilePath,
    kTool,
    kToolName,
    kContent,
    kOutput,
    kFileReference,
    kComplianceGap,
    kWaitingAgent,
    kWaitingFor,
    kWaitDurationSecs,
    kMsgTimestampMs,
    kAgentOutput,
    kOriginalTask,
    kCurrentOutput,
    kTask,
    kQualityScore,
    kResource,
    kUsagePct};
static_assert(kAll.size() <= 32, "a signal's key set is a 32-bit mask");
}  // namespace signal_key

}  // namespace morva
