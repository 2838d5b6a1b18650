#include "ingest/process_event.h"

#include <string>
#include <utility>

#include "ingest/agent_class.h"
#include "ingest/bookkeeping.h"
#include "ingest/envelope.h"
#include "ingest/hook_event.h"
#include "ingest/pipeline.h"
#include "ingest/rule_set.h"
#include "ingest/status.h"
#include "json_reads.h"
#include "morva/server/logging.h"

namespace morva::server {

namespace {

// Creates the session unless one of the id exists, checking first under the
// read lock so the common case never queues for the write lock. A session
// that appeared in between stays: never replace a live session, which would
// close its streams.
boost::asio::awaitable<void> ensure_session(const SessionStore& store, const HookEnvelope& envelope) {
  {
    auto sessions = co_await store.read();
    if (sessions->contains(envelope.session_id)) co_return;
  }
  const std::string agent_class = normalize_agent_class(envelope.agent_class);
  std::string task(text_of(envelope.payload, "prompt").value_or(kLiveSessionTask));
  Session session = Session::create(envelope.session_id, std::move(task), agent_class, agent_class);
  auto sessions = co_await store.write();
  if (sessions->try_emplace(envelope.session_id, std::move(session)).second) {
    log_event(LogLevel::Info, kIngestLogTarget, "Auto-created session from ingest event",
              {{"session_id", envelope.session_id}, {"agent_class", envelope.agent_class}});
  }
}

}  // namespace

boost::asio::awaitable<Json> process_ingest_event(SessionStore store, HarnessConfigHandle config,
                                                  IngestSourcesHandle sources, Json body) {
  co_return co_await process_ingest_event(std::move(store), std::move(config), std::move(sources), std::move(body),
                                          session_rule_set);
}

boost::asio::awaitable<Json> process_ingest_event(SessionStore store, HarnessConfigHandle config,
                                                  IngestSourcesHandle sources, Json body, RuleSetSource rule_sets) {
  const HookEnvelope envelope = read_hook_envelope(body);
  co_await ensure_session(store, envelope);

  std::optional<AgentEvent> event = hook_to_agent_event(envelope.hook_name, envelope.agent_id, envelope.tool_name,
                                                        envelope.payload, envelope.timestamp_ms, sources->now);
  PipelineSummary summary;
  if (event) {
    // A hook without an event needs no rules: building them would change nothing.
    const HarnessRegistry rules = co_await rule_sets(store, config, envelope.session_id);
    const EventContext context{envelope.session_id, envelope.agent_id, envelope.hook_name, IngestRoad::Single};
    summary = co_await run_event_pipeline(store, context, rules, std::move(*event));
  }

  {
    auto sessions = co_await store.write();
    auto it = sessions->find(envelope.session_id);
    if (it != sessions->end()) apply_bookkeeping(it->second, envelope, BookkeepingRoad::Single, *sources);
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
