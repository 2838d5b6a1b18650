#include "ingest/process_event.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ingest/answers.h"
#include "ingest/bookkeeping.h"
#include "ingest/envelope.h"
#include "ingest/hook_event.h"
#include "ingest/pipeline.h"
#include "ingest/session_entry.h"
#include "ingest/status.h"

namespace morva::server {

namespace {

// A body read into its envelope and converted event, and the summary of its
// pipeline. Held by pointer in the coroutine: its frame must stay under the
// size Asio's per-thread recycling takes (about 1 KiB), or every event pays a
// fresh large allocation; `bench/ingest.sh`.
struct IngestRequest {
  IngestRequest(Json body, const IngestSources& sources)
      : envelope(read_hook_envelope(std::move(body))),
        event(take_hook_event(envelope.hook_name, envelope.agent_id, envelope.tool_name, envelope.payload,
                              envelope.timestamp_ms, sources.now)) {}

  SessionSeed seed() const {
    return SessionSeed{envelope.payload, envelope.agent_class,
                       NewSessionRecipe{kLiveSessionTask, "Auto-created session from ingest event"}};
  }

  HookEnvelope envelope;
  std::optional<AgentEvent> event;
  PipelineSummary summary;
};

}  // namespace

boost::asio::awaitable<std::string> process_ingest_event(SessionStore store, HarnessConfigHandle config,
                                                         IngestSourcesHandle sources, Json body) {
  co_return co_await process_ingest_event(std::move(store), std::move(config), std::move(sources), std::move(body),
                                          enabled_rules);
}

boost::asio::awaitable<std::string> process_ingest_event(SessionStore store, HarnessConfigHandle config,
                                                         IngestSourcesHandle sources, Json body,
                                                         RuleSetSource rule_sets) {
  const auto request = std::make_unique<IngestRequest>(std::move(body), *sources);
  const HookEnvelope& envelope = request->envelope;
  auto bookkeeping = [&](Session& session) {
    apply_bookkeeping(session, envelope, IngestRoad::Single, *sources);
  };
  if (request->event) {
    const EventContext context{envelope.session_id, envelope.agent_id, envelope.hook_name, IngestRoad::Single};
    request->summary = co_await run_seeded_event_pipeline(store, config, rule_sets, context, request->seed(),
                                                 std::move(*request->event),
                                                 bookkeeping);
  } else {
    // A hook without an event still makes its session and does its
    // bookkeeping (unless the session is deleted in between); no rules are
    // needed.
    const SessionHandle session = find_or_create_session(store, envelope.session_id, request->seed());
    auto guard = co_await session->write();
    if (!session->removed()) bookkeeping(*guard);
  }
  co_return hook_answer_text(envelope, request->summary);
}

}  // namespace morva::server
