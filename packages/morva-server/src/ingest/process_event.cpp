#include "ingest/process_event.h"

#include <string>
#include <utility>

#include "ingest/bookkeeping.h"
#include "ingest/envelope.h"
#include "ingest/hook_event.h"
#include "ingest/pipeline.h"
#include "ingest/session_entry.h"
#include "ingest/status.h"

namespace morva::server {

boost::asio::awaitable<Json> process_ingest_event(SessionStore store, HarnessConfigHandle config,
                                                  IngestSourcesHandle sources, Json body) {
  co_return co_await process_ingest_event(std::move(store), std::move(config), std::move(sources), std::move(body),
                                          enabled_rules);
}

boost::asio::awaitable<Json> process_ingest_event(SessionStore store, HarnessConfigHandle config,
                                                  IngestSourcesHandle sources, Json body, RuleSetSource rule_sets) {
  const HookEnvelope envelope = read_hook_envelope(body);
  const SessionSeed seed{envelope.payload, envelope.agent_class,
                         NewSessionRecipe{kLiveSessionTask, "Auto-created session from ingest event"}};
  std::optional<AgentEvent> event = hook_to_agent_event(envelope.hook_name, envelope.agent_id, envelope.tool_name,
                                                        envelope.payload, envelope.timestamp_ms, sources->now);
  auto bookkeeping = [&](Session& session) {
    apply_bookkeeping(session, envelope, BookkeepingRoad::Single, *sources);
  };
  PipelineSummary summary;
  if (event) {
    const EventContext context{envelope.session_id, envelope.agent_id, envelope.hook_name, IngestRoad::Single};
    summary = co_await run_seeded_event_pipeline(store, config, rule_sets, context, seed, std::move(*event),
                                                 bookkeeping);
  } else {
    // A hook without an event still makes its session and does its
    // bookkeeping; no rules are needed.
    auto sessions = co_await store.write();
    bookkeeping(find_or_create_locked(*sessions, envelope.session_id, seed));
  }

  Json answer = Json::object();
  answer["status"] = "ok";
  answer["sessionId"] = envelope.session_id;
  answer["hookName"] = envelope.hook_name;
  answer["ingested"] = true;
  answer["pipeline"] = std::move(summary).to_json();
  co_return answer;
}

}  // namespace morva::server
