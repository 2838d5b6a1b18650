// The road of one converted event through a session, shared by single-event
// and batch ingest: watch, store and broadcast, a detection pass when the
// cadence says so, then the health score. Each step takes the store's lock
// anew and looks the session up again, so requests for one session
// interleave between steps and a session deleted meanwhile is simply skipped.
// No lock is held while a watcher or strategy runs; detectors read the stored
// outputs under the read lock (they never wait).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ingest/entries.h"
#include "morva/harness/registry.h"
#include "morva/model/agent_event.h"
#include "morva/model/detection.h"
#include "morva/server/session/store.h"

namespace morva::server {

enum class IngestRoad { Single, Batch };

// Every third counted event, and every tool result, gets a detection pass.
bool detection_pass_due(std::uint64_t event_count, std::string_view hook_name);

// Which strategy answer a finding keeps. Single-event ingest takes the first
// strategy (highest priority first) that answers and asks no further; batch
// ingest asks every strategy and keeps the highest priority, the earliest
// among equals. Entries are appended to `summary`.
void answer_finding(const HarnessRegistry& rules, const Detection& finding, IngestRoad road, PipelineSummary& summary);

// The text between the first two single quotes of a loop finding's
// description: the tool the session rules report as looping.
std::optional<std::string_view> looped_tool_of(std::string_view description);

struct EventContext {
  std::string session_id;
  std::string agent_id;
  std::string hook_name;
  IngestRoad road = IngestRoad::Single;
};

// Runs the shared steps for one event and returns its summary (health null
// when the session was gone at scoring time).
boost::asio::awaitable<PipelineSummary> run_event_pipeline(const SessionStore& store, const EventContext& context,
                                                           const HarnessRegistry& rules, AgentEvent event);

}  // namespace morva::server
