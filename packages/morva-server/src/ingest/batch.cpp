#include "ingest/batch.h"

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/answer_body.h"
#include "ingest/answers.h"
#include "ingest/batch_answer_spill.h"
#include "ingest/batch_runs.h"
#include "base/channels/async.h"
#include "ingest/bookkeeping.h"
#include "ingest/hook_event.h"
#include "ingest/pipeline.h"
#include "ingest/process_event.h"
#include "ingest/rule_set.h"
#include "ingest/session_entry.h"
#include "base/json_reads.h"
#include "base/work_clock.h"
#include "morva/server/logging.h"

namespace morva::server {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kBatchTask = "(batch)";

// One batch as it runs, element after element: on the heap, and run by a
// coroutine of its own, so that it runs to its last element whatever
// becomes of the request that posted it (its stream reset, its client gone).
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

// Where a batch hands its answer to the request that posted it. The request
// may have gone by then; the answer is dropped, and with it a streamed
// answer's body, so the batch no longer waits for anyone.
class AnswerHandoff {
 public:
  using Answer = std::variant<std::monostate, HttpResponse, std::exception_ptr>;

  explicit AnswerHandoff(std::shared_ptr<Waker> asker) : asker_(std::move(asker)) {}

  void give(Answer answer) {
    std::shared_ptr<Waker> asker;
    {
      std::lock_guard lock(mutex_);
      if (left_) return;  // dropped here, after the mutex
      std::swap(answer_, answer);
      asker = asker_;
    }
    asker->wake();
  }
  Answer take() {
    std::lock_guard lock(mutex_);
    return std::exchange(answer_, std::monostate{});
  }
  // The request went; an answer it did not take goes too.
  void leave() {
    Answer untaken;
    std::lock_guard lock(mutex_);
    left_ = true;
    std::swap(untaken, answer_);
  }

 private:
  const std::shared_ptr<Waker> asker_;
  std::mutex mutex_;  // guards what follows
  Answer answer_;
  bool left_ = false;
};

// A batch gives way after this much of its own work (CPU time, see
// base/work_clock.h): among the workers, to the requests queued behind it
// on the same thread (a health read, a hook event), which wait for a slice
// of it, never for all of it; on a lane, to the other batches there. More
// than a realistic batch takes (50 events, about 7 ms): a yield puts the
// batch behind every request queued meanwhile, its tail latency for nothing
// (`bench/ingest.sh REV`, its p99), and a batch that ends within its first
// slice never moves to a lane. Time it waits for a session's lock is no
// work: it is not a reason to yield.
constexpr std::chrono::milliseconds kBatchSlice{20};

// The work clock is read once per this many elements: each reading is a
// system call, and a slice is some hundreds of elements.
constexpr std::size_t kElementsPerReading = 16;

// The batch's next elements, in order, each summary appended to `text`,
// until it is done (true) or a slice of its work is spent (false).
asio::awaitable<bool> apply_slice(BatchRun& run, std::string& text, BatchAnswerSpill& spill) {
  WorkClock slice;
  for (std::size_t done = 1; !run.done(); ++done) {
    co_await run_next(run, text);
    spill.settle(text);
    if (done % kElementsPerReading == 0 && slice.read() >= kBatchSlice) co_return run.done();
  }
  co_return true;
}

// Among the workers to its last element (no lane has a thread of its own),
// each slice behind the requests that came meanwhile.
asio::awaitable<void> apply_among_workers(BatchRun& run, std::string& text, BatchAnswerSpill& spill) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const bool done = co_await apply_slice(run, text, spill);
    if (done) co_return;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// On its lane's thread to its last element. Alone there, it never yields:
// a yield would only cost it its warm caches.
asio::awaitable<void> apply_on_lane(BatchRun& run, std::string& text, BatchAnswerSpill& spill,
                                    const BatchRuns::Lane& lane) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const bool done = co_await apply_slice(run, text, spill);
    if (done) co_return;
    if (lane.shared()) co_await asio::post(executor, asio::use_awaitable);
  }
}

// Every element of the batch: its first slice where it was posted, the rest
// on a lane's thread where there is one (ingest/batch_runs.h).
asio::awaitable<void> apply_elements(BatchRun& run, std::string& text, BatchAnswerSpill& spill, BatchRuns& runs) {
  const bool done = co_await apply_slice(run, text, spill);
  if (done) co_return;
  std::optional<BatchRuns::Lane> lane = runs.place_on_lane();  // let go with the last element
  if (!lane) {
    co_await apply_among_workers(run, text, spill);
    co_return;
  }
  // This frame waits here for the lane's, which alone touches the batch
  // meanwhile.
  auto rest = apply_on_lane(run, text, spill, *lane);
  auto applied = asio::co_spawn(lane->thread, std::move(rest), asio::use_awaitable);
  co_await std::move(applied);
}

// The whole batch, then its answer: held whole while it stays within
// `held_bytes`, else from the file it spilled to.
asio::awaitable<void> run_batch(std::shared_ptr<BatchRun> run, std::shared_ptr<AnswerHandoff> handoff,
                                std::shared_ptr<BatchRuns> runs, BatchRuns::Running running,
                                std::size_t held_bytes, std::shared_ptr<AnswerBudget> disk) {
  const std::size_t received = run->elements.size();
  // The answer's text grows element by element instead of holding every
  // summary as a JSON value until the end.
  std::string text = "[";
  BatchAnswerSpill spill(held_bytes, std::move(disk));
  std::exception_ptr failure;
  try {
    co_await apply_elements(*run, text, spill, *runs);
  } catch (...) {
    failure = std::current_exception();
  }
  // Applied: the shutdown save may go, and the next batch begin.
  running.reset();
  run->elements = Json();
  if (failure) {
    handoff->give(failure);
    co_return;
  }
  text.push_back(']');
  BatchAnswer answer{run->batch_class, run->ingested, received};
  if (!spill.spilled()) {
    answer.pipeline = text;
    HttpResponse response = json_response(Json::object());
    response.body = batch_answer_text(answer);
    handoff->give(std::move(response));
    co_return;
  }
  BatchAnswerFrame frame = batch_answer_frame(answer);
  handoff->give(spill.answer(std::move(frame.head), std::move(text) + frame.tail));
}

}  // namespace

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body) {
  co_return co_await ingest_batch_json(std::move(store), std::move(config), std::move(sources), std::move(body),
                                       enabled_rules);
}

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body,
                                                             RuleSetSource rule_sets, std::size_t held_bytes,
                                                             std::shared_ptr<BatchRuns> runs,
                                                             std::function<bool()> client_left) {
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

  if (!runs) runs = std::make_shared<BatchRuns>(1);
  std::optional<BatchRuns::Running> running = co_await runs->take_turn();
  if (!running) co_return reject(503, "the server is stopping: the batch was not applied");
  // Its client waited in line and went: no one would read what it did.
  if (client_left && client_left()) co_return reject(503, kClientLeftMessage);
  // A variable of its own: GCC 12 destroys a temporary twice when it
  // shares a full-expression with co_await.
  const auto executor = co_await asio::this_coro::executor;
  auto asker = std::make_shared<Notifier>(executor);
  auto handoff = std::make_shared<AnswerHandoff>(asker);
  std::shared_ptr<AnswerBudget> disk = runs->answer_disk();
  // Not bound to this request's cancellation: the batch runs to its end.
  asio::co_spawn(executor,
                 run_batch(std::move(run), handoff, runs, std::move(*running), held_bytes, std::move(disk)),
                 [](std::exception_ptr failure) { log_failure(failure, kIngestLogTarget, "Batch stopped"); });
  struct Leave {
    AnswerHandoff& handoff;
    ~Leave() { handoff.leave(); }
  } leave{*handoff};
  for (;;) {
    AnswerHandoff::Answer answer = handoff->take();
    if (auto* response = std::get_if<HttpResponse>(&answer)) co_return std::move(*response);
    if (auto* failure = std::get_if<std::exception_ptr>(&answer)) std::rethrow_exception(*failure);
    co_await asker->wait();
  }
}

}  // namespace morva::server
