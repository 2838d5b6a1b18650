#include "ingest/batch.h"

#include <string>
#include <utility>

#include "ingest/answers.h"
#include "ingest/bookkeeping.h"
#include "ingest/hook_event.h"
#include "ingest/pipeline.h"
#include "ingest/process_event.h"
#include "ingest/rule_set.h"
#include "ingest/session_entry.h"
#include "base/json_reads.h"

namespace morva::server {

namespace {

constexpr std::string_view kBatchTask = "(batch)";

}  // namespace

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body) {
  co_return co_await ingest_batch_json(std::move(store), std::move(config), std::move(sources), std::move(body),
                                       enabled_rules);
}

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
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
  // Refused whole before anything is stored: a client learns of the bad id
  // without half its batch in the store.
  for (const Json& raw : elements) {
    if (auto refused = session_id_refusal(raw)) co_return std::move(*refused);
  }

  // The answer's text grows element by element instead of holding every
  // summary as a JSON value until the end.
  std::string pipeline_text = "[";
  std::uint64_t ingested = 0;
  for (Json& raw : elements) {
    HookEnvelope element = read_batch_element(std::move(raw));
    const SessionSeed seed{element.payload, batch_class, NewSessionRecipe{kBatchTask, "Batch-created session"}};
    auto event = take_hook_event(element.hook_name, element.agent_id, element.tool_name, element.payload, 0,
                                 sources->now);
    if (!event) {
      // Skipped whole, but its session comes into being all the same.
      find_or_create_session(store, element.session_id, seed);
      continue;
    }
    const EventContext context{element.session_id, element.agent_id, element.hook_name, IngestRoad::Batch};
    PipelineSummary summary = co_await run_seeded_event_pipeline(
        store, config, rule_sets, context, seed, std::move(*event),
        [&](Session& session) { apply_bookkeeping(session, element, IngestRoad::Batch, *sources); });
    if (ingested > 0) pipeline_text.push_back(',');
    summary.append_json(pipeline_text);
    ++ingested;
  }

  pipeline_text.push_back(']');

  HttpResponse response = json_response(Json::object());
  response.body = batch_answer_text({batch_class, ingested, elements.size(), pipeline_text});
  co_return response;
}

}  // namespace morva::server
