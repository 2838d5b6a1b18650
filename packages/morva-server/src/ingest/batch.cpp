#include "ingest/batch.h"

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/answer_body.h"
#include "ingest/answers.h"
#include "ingest/batch_answer_stream.h"
#include "ingest/bookkeeping.h"
#include "ingest/hook_event.h"
#include "ingest/pipeline.h"
#include "ingest/process_event.h"
#include "ingest/rule_set.h"
#include "ingest/session_entry.h"
#include "base/json_reads.h"
#include "morva/server/logging.h"

namespace morva::server {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kBatchTask = "(batch)";

// One batch as it runs, element after element: on the heap, so that the
// rest of a batch whose answer streams can run on after the handler returned.
struct BatchRun {
  SessionStore store;
  HarnessConfigHandle config;
  IngestSourcesHandle sources;
  RuleSetSource rule_sets;
  std::string batch_class;
  Json elements;
  std::size_t next = 0;
  std::uint64_t ingested = 0;

  bool done() const { return next >= elements.size(); }
};

// The number of elements that give an event, known before any is stored:
// the answer names it before its pipeline.
std::uint64_t events_to_ingest(const Json& elements) {
  std::uint64_t count = 0;
  for (const Json& raw : elements) {
    // A missing hook name reads as "unknown" (envelope.h), which gives an event.
    const Json* payload = json_member(raw, "payload");
    if (hook_gives_event(text_of(raw, "hookName").value_or(""), payload ? *payload : Json::object())) ++count;
  }
  return count;
}

// Runs the next element; its summary, when it gave an event, is appended to
// `pipeline` after a comma unless it is the first.
asio::awaitable<void> run_next(BatchRun& run, std::string& pipeline) {
  HookEnvelope element = read_batch_element(std::move(run.elements[run.next++]));
  const SessionSeed seed{element.payload, run.batch_class, NewSessionRecipe{kBatchTask, "Batch-created session"}};
  auto event = take_hook_event(element.hook_name, element.agent_id, element.tool_name, element.payload, 0,
                               run.sources->now);
  if (!event) {
    // Skipped whole, but its session comes into being all the same.
    find_or_create_session(run.store, element.session_id, seed);
    co_return;
  }
  const EventContext context{element.session_id, element.agent_id, element.hook_name, IngestRoad::Batch};
  const IngestSources& sources = *run.sources;
  PipelineSummary summary = co_await run_seeded_event_pipeline(
      run.store, run.config, run.rule_sets, context, seed, std::move(*event),
      [&](Session& session) { apply_bookkeeping(session, element, IngestRoad::Batch, sources); });
  if (run.ingested > 0) pipeline.push_back(',');
  summary.append_json(pipeline);
  ++run.ingested;
}

// The rest of a batch whose answer streams: each element's text goes to the
// sink as it is done, then the answer's end.
asio::awaitable<void> run_streamed(std::shared_ptr<BatchRun> run, std::shared_ptr<BatchAnswerSink> sink,
                                   std::string tail) {
  const auto executor = co_await asio::this_coro::executor;
  std::string text;
  try {
    while (!run->done()) {
      text.clear();
      co_await run_next(*run, text);
      sink->write(text);
      // The transport's turn to send it: an element's steps need not suspend.
      co_await asio::post(executor, asio::use_awaitable);
    }
  } catch (...) {
    // Its client must not take what came for the whole answer.
    sink->cut();
    throw;
  }
  sink->finish("]" + tail);
}

}  // namespace

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body) {
  co_return co_await ingest_batch_json(std::move(store), std::move(config), std::move(sources), std::move(body),
                                       enabled_rules);
}

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body,
                                                             RuleSetSource rule_sets, std::size_t held_bytes) {
  auto run = std::make_shared<BatchRun>(BatchRun{std::move(store), std::move(config), std::move(sources),
                                                 std::move(rule_sets), text_or(body, "agentClass", "default"),
                                                 Json::array()});
  if (const Json* events = json_member(body, "events"); events && events->is_array()) {
    if (events->size() > kMaxBatchEvents) {
      co_return reject(413, "a batch holds at most " + std::to_string(kMaxBatchEvents) + " events");
    }
    run->elements = std::move(body["events"]);
  }
  // Refused whole before anything is stored: a client learns of the bad id
  // without half its batch in the store.
  for (const Json& raw : run->elements) {
    if (auto refused = session_id_refusal(raw)) co_return std::move(*refused);
  }

  // The answer's text grows element by element instead of holding every
  // summary as a JSON value until the end.
  const std::size_t received = run->elements.size();
  const std::uint64_t ingesting = events_to_ingest(run->elements);
  std::string pipeline_text = "[";
  while (!run->done()) {
    co_await run_next(*run, pipeline_text);
    if (pipeline_text.size() <= held_bytes || run->done()) continue;
    // Too large to hold whole: the rest goes out as it is done.
    BatchAnswerFrame frame = batch_answer_frame({run->batch_class, ingesting, received});
    BatchAnswerStream stream = make_batch_answer_stream(std::move(frame.head) + pipeline_text, held_bytes);
    pipeline_text = std::string();
    // A variable of its own: GCC 12 destroys a temporary twice when it
    // shares a full-expression with co_await.
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, run_streamed(run, std::move(stream.sink), std::move(frame.tail)),
                   [](std::exception_ptr failure) { log_failure(failure, kIngestLogTarget, "Batch stopped"); });
    co_return streamed_json_response(std::move(stream.body), std::nullopt);
  }

  pipeline_text.push_back(']');
  HttpResponse response = json_response(Json::object());
  response.body = batch_answer_text({run->batch_class, run->ingested, received, pipeline_text});
  co_return response;
}

}  // namespace morva::server
