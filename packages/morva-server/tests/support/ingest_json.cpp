/*
 * Renders ingest results as JSON values for tests. Pipeline summaries, hook answers and batch
 * answers are each written member by member into a fresh JSON object through a JsonRow.
 * process_batch_event runs one event through the pipeline on the batch road and returns its
 * summary as JSON.
 */
#include "ingest_json.h"

#include <utility>

#include "base/json_rows.h"
#include "ingest/answers_rows.h"
#include "ingest/bookkeeping.h"
#include "ingest/pipeline.h"

namespace morva::server::testing {

Json pipeline_summary_json(const PipelineSummary& summary) { return members_json(summary); }

Json hook_answer_json(const HookEnvelope& envelope, const PipelineSummary& summary) {
  Json answer = Json::object();
  JsonRow row(answer);
  answers_rows::hook_answer_members(row, envelope, summary);
  return answer;
}

Json batch_answer_json(const BatchAnswer& answer) {
  Json document = Json::object();
  JsonRow row(document);
  answers_rows::batch_answer_members(row, answer);
  return document;
}

boost::asio::awaitable<Json> process_batch_event(const SessionStore& store, const HookEnvelope& element,
                                                 const HarnessRegistry& rules, AgentEvent event,
                                                 const IngestSources& sources) {
  const EventContext context{element.session_id, element.agent_id, element.hook_name, IngestRoad::Batch};
  // Bookkeeping for the element is applied, marked as batch, to whichever session the pipeline
  // passes to this callback.
  PipelineSummary summary = co_await run_event_pipeline(store, context, rules, std::move(event), [&](Session& session) {
    apply_bookkeeping(session, element, IngestRoad::Batch, sources);
  });
  co_return pipeline_summary_json(summary);
}

}  // namespace morva::server::testing
