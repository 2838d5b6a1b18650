// One hook event of a coding agent turned into at most one AgentEvent: the
// only place where the agent's hook documents are interpreted. Everything
// after it (watchers, detectors, counters, live streams) sees the event only.
//
// Pure apart from the given clock: the payload is read, never changed
// (take_hook_event moves the one member it keeps whole instead of copying it).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ingest/ingest_sources.h"
#include "morva/model/agent_event.h"
#include "morva/model/json.h"

namespace morva::server {

// The last millisecond the time stamp type is asked to hold:
// 262142-12-31T23:59:59.999Z.
inline constexpr std::uint64_t kLastEventMillis = 8'210'266'876'799'999;

// Bash and PowerShell commands are shown by their first bytes only.
inline constexpr std::size_t kCommandShownBytes = 100;

// The UTC instant `millis` after the epoch; 0 and anything after
// kLastEventMillis stand for `now()`.
Timestamp event_time_from_millis(std::uint64_t millis, const NowSource& now);

// Whether the hook gives an event: every one does but a Notification
// without usable text. Known before anything is converted or stored.
bool hook_gives_event(std::string_view hook_name, const Json& payload);

// Hook names match exactly and case-sensitively; an unknown hook becomes an
// output delta "[name] summary". Only a Notification without usable text gives
// no event (hook_gives_event).
std::optional<AgentEvent> hook_to_agent_event(std::string_view hook_name, std::string_view agent_id,
                                              std::string_view tool_name, const Json& payload,
                                              std::uint64_t timestamp_ms, const NowSource& now);
// The same event, its tool arguments moved out of the payload's "tool_input"
// (left null there) rather than copied: for callers that read no tool input
// after, so a request does not hold its largest member twice.
std::optional<AgentEvent> take_hook_event(std::string_view hook_name, std::string_view agent_id,
                                          std::string_view tool_name, Json& payload, std::uint64_t timestamp_ms,
                                          const NowSource& now);

}  // namespace morva::server
