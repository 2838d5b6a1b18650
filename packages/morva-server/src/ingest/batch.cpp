#include "ingest/batch.h"

#include <string>
#include <utility>

#include "ingest/agent_class.h"
#include "ingest/bookkeeping.h"
#include "ingest/hook_event.h"
#include "ingest/pipeline.h"
#include "ingest/process_event.h"
#include "ingest/rule_set.h"
#include "json_reads.h"
#include "morva/server/logging.h"

namespace morva::server {

namespace {

constexpr std::string_view kBatchTask = "(batch)";

boost::asio::awaitable<void> ensure_batch_session(const SessionStore& store, const HookEnvelope& element,
                                                  const std::string& batch_class) {
  {
    auto sessions = co_await store.read();
    if (sessions->contains(element.session_id)) co_return;
  }
  const std::string agent_class = normalize_agent_class(batch_class);
  std::string task(text_of(element.payload, "prompt").value_or(kBatchTask));
  Session session = Session::create(element.session_id, std::move(task), agent_class, agent_class);
  auto sessions = co_await store.write();
  if (sessions->try_emplace(element.session_id, std::move(session)).second) {
    log_event(LogLevel::Info, kIngestLogTarget, "Batch-created session",
              {{"session_id", element.session_id}, {"agent_class", batch_class}});
  }
}

}  // namespace

boost::asio::awaitable<Json> process_batch_event(const SessionStore& store, const HookEnvelope& element,
                                                 const HarnessRegistry& rules, AgentEvent event,
                                                 const IngestSources& sources) {
  const EventContext context{element.session_id, element.agent_id, element.hook_name, IngestRoad::Batch};
  PipelineSummary summary = co_await run_event_pipeline(store, context, rules, std::move(event));
  {
    auto sessions = co_await store.write();
    auto it = sessions->find(element.session_id);
    if (it != sessions->end()) apply_bookkeeping(it->second, element, BookkeepingRoad::Batch, sources);
  }
  co_return std::move(summary).to_json();
}

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_body(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body) {
  co_return co_await ingest_batch_body(std::move(store), std::move(config), std::move(sources), std::move(body),
                                       session_rule_set);
}

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_body(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body,
                                                             RuleSetSource rule_sets) {
  const std::string batch_class = text_or(body, "agentClass", "default");
  Json elements = Json::array();
  if (const Json* events = json_member(body, "events"); events && events->is_array()) {
    if (events->size() > kMaxBatchEvents) {
      co_return reject(413, "a batch holds at most " + std::to_string(kMaxBatchEvents) + " events");
    }
    elements = std::move(body["events"]);
  }

  // The answer's text grows element by element instead of holding every
  // summary as a JSON value until the end.
  std::string pipeline_text;
  std::uint64_t ingested = 0;
  for (const Json& raw : elements) {
    const HookEnvelope element = read_batch_element(raw);
    co_await ensure_batch_session(store, element, batch_class);
    const HarnessRegistry rules = co_await rule_sets(store, config, element.session_id);
    auto event = hook_to_agent_event(element.hook_name, element.agent_id, element.tool_name, element.payload, 0,
                                     sources->now);
    if (!event) continue;
    const Json summary = co_await process_batch_event(store, element, rules, std::move(*event), *sources);
    if (ingested > 0) pipeline_text.push_back(',');
    append_json_compact(pipeline_text, summary);
    ++ingested;
  }

  HttpResponse response = json_response(Json::object());
  std::string text = "{\"agentClass\":";
  append_json_string(text, batch_class);
  text += ",\"eventsIngested\":" + std::to_string(ingested);
  text += ",\"eventsReceived\":" + std::to_string(elements.size());
  text.reserve(text.size() + pipeline_text.size() + 32);
  text += ",\"pipeline\":[";
  text += pipeline_text;
  text += "],\"status\":\"ok\"}";
  response.body = std::move(text);
  co_return response;
}

}  // namespace morva::server
