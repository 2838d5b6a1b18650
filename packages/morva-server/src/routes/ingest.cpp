/*
 * Serves the five ingest routes by handing each request to its pipeline function. The event and
 * transcript handlers first ask session_id_refusal about the body and return its refusal
 * unchanged, so a refused body never reaches the pipeline. The batch handler does no check of its
 * own here: the whole body goes to ingest_batch_json, along with enabled_rules,
 * kBatchAnswerHeldBytes, the shared batch runs and client.left. Both status routes read one
 * StatusRow per session and differ only in the view that turns those rows into JSON.
 */
#include "routes/ingest.h"

#include "ingest/batch.h"
#include "ingest/envelope.h"
#include "ingest/process_event.h"
#include "ingest/status.h"
#include "ingest/transcript.h"
#include "routes/app_state.h"
#include "routes/routes.h"

namespace morva::server {

void add_ingest_routes(Router& router) {
  router.post("/api/v1/ingest/event", ingest_event);
  router.post("/api/v1/ingest/transcript", ingest_transcript);
  router.get("/api/v1/agents/status", get_agents_status);
  router.post("/api/v1/ingest/batch", ingest_batch);
  router.get("/api/v1/ingest/status", get_ingest_status);
}

boost::asio::awaitable<Reply<HttpResponse>> ingest_event(SessionStore sessions, HarnessConfigHandle config,
                                                         IngestSourcesHandle sources, JsonBody body) {
  if (auto refused = session_id_refusal(body.value)) co_return std::move(*refused);
  // The pipeline's Json answer is wrapped as a JSON text response. Each handle is moved in because
  // the handler owns its arguments by value.
  co_return json_text_response(co_await process_ingest_event(std::move(sessions), std::move(config),
                                                             std::move(sources), std::move(body.value)));
}

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch(SessionStore sessions, HarnessConfigHandle config,
                                                         IngestSourcesHandle sources,
                                                         std::shared_ptr<BatchRuns> batches, ClientPresence client,
                                                         JsonBody body) {
  // The answer comes back as ingest_batch_json made it, with no wrapping here, so its status codes
  // and body are decided there.
  co_return co_await ingest_batch_json(std::move(sessions), std::move(config), std::move(sources),
                                       std::move(body.value), enabled_rules, kBatchAnswerHeldBytes,
                                       std::move(batches), std::move(client.left));
}

boost::asio::awaitable<Reply<Json>> ingest_transcript(SessionStore sessions, IngestSourcesHandle sources,
                                                     JsonBody body) {
  if (auto refused = session_id_refusal(body.value)) co_return std::move(*refused);
  co_return co_await ingest_transcript_json(std::move(sessions), std::move(sources), std::move(body.value));
}

boost::asio::awaitable<Json> get_ingest_status(SessionStore sessions) {
  // The rows are read first. ingest_status then builds the totals from those copies, not from the
  // live sessions.
  co_return ingest_status(co_await read_rows<StatusRow>(std::move(sessions)));
}

boost::asio::awaitable<Json> get_agents_status(SessionStore sessions) {
  // This reads the same StatusRow rows as get_ingest_status, so the two answers can differ only
  // through their view function.
  co_return agents_status(co_await read_rows<StatusRow>(std::move(sessions)));
}

}  // namespace morva::server
