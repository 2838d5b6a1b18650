// The road of one converted event through its session, shared by
// single-event and batch ingest, as a sequence of steps on the session's own
// lock: watchers (no lock); the event stored and broadcast (write); for a
// detection pass, detectors and session rules (read) and strategies (no
// lock); then the findings recorded, the health score computed from the
// outputs as they are after that, and the caller's bookkeeping (write).
//
// Detectors read the stored outputs in place under the read lock: a copy
// for them would cost more than the whole pass (`bench/ingest.sh`). Readers
// of the session, and every other session, go on while a pass runs; only
// this session's next write waits for it.
//
// Each step finds the session as it is then: events of one session are
// stored in the order they take its lock; a session deleted between the
// steps is skipped by every later one, and a pass's results are dropped
// rather than bring it back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ingest/entries.h"
#include "ingest/ingest_road.h"
#include "ingest/rule_set.h"
#include "ingest/session_entry.h"
#include "morva/harness/registry.h"
#include "morva/model/agent_event.h"
#include "morva/model/detection.h"
#include "session/store.h"

namespace morva::server {

// Every third counted event, and every tool result, gets a detection pass.
bool detection_pass_due(std::uint64_t event_count, std::string_view hook_name);

// The strategy answer a finding keeps, chosen as the road says (AnswerChoice),
// appended to `summary` in the road's entry form.
void answer_finding(const HarnessRegistry& rules, const Detection& finding, const IngestRoad& road,
                    PipelineSummary& summary);

// The text between the first two single quotes of a loop finding's
// description: the tool the session rules report as looping.
std::optional<std::string_view> looped_tool_of(std::string_view description);

struct EventContext {
  std::string session_id;
  std::string agent_id;
  std::string hook_name;
  IngestRoad road = IngestRoad::Single;
};

// What the caller does to the session last, in the final write step.
using SessionFinish = std::function<void(Session&)>;

// Runs the shared steps for one event and returns its summary (health null
// when the session was gone at scoring time); `finish` runs when the session
// still exists at the end. A session missing when the event is to be stored
// is skipped.
boost::asio::awaitable<PipelineSummary> run_event_pipeline(const SessionStore& store, const EventContext& context,
                                                           const HarnessRegistry& rules, AgentEvent event,
                                                           const SessionFinish& finish);

// The same for an event whose session may not exist yet: the session is
// found or made from `seed` right before the event is stored (again should it
// be deleted before its lock is taken). The rules are those of the seed's
// preset; should the session carry another preset, the watchers run again
// with that preset's rules before anything is stored.
boost::asio::awaitable<PipelineSummary> run_seeded_event_pipeline(const SessionStore& store,
                                                                  const HarnessConfigHandle& config,
                                                                  const RuleSetSource& rule_sets,
                                                                  const EventContext& context, const SessionSeed& seed,
                                                                  AgentEvent event, const SessionFinish& finish);

}  // namespace morva::server
